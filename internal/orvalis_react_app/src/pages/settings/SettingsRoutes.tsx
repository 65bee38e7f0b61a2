import { PageHeader } from '../../components/Page';

export default function SettingsRoutes() {
  return <PageHeader title="SettingsRoutes" />;
}
