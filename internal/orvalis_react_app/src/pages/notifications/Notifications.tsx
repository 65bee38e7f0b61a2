import { PageHeader } from '../../components/Page';

export default function Notifications() {
  return <PageHeader title="Notifications" />;
}
