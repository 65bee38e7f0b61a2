import { Paper } from '@mui/material';
import { PageHeader } from '../../components/Page';
import { PasswordChange } from './PasswordChange';

// No route takes a reset code, so this path changes the signed-in user's
// own password.
export default function PasswordReset() {
  return (
    <>
      <PageHeader title="Change password" />
      <Paper variant="outlined" sx={{ p: 3 }}><PasswordChange /></Paper>
    </>
  );
}
