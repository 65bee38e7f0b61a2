import { PageHeader } from '../../components/Page';

export default function Dashboard() {
  return <PageHeader title="Dashboard" />;
}
