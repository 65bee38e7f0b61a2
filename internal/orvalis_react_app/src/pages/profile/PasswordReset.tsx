import { PageHeader } from '../../components/Page';

export default function PasswordReset() {
  return <PageHeader title="PasswordReset" />;
}
