import { PageHeader } from '../../components/Page';

export default function Activity() {
  return <PageHeader title="Activity" />;
}
