import { PageHeader } from '../../components/Page';

export default function Profile() {
  return <PageHeader title="Profile" />;
}
