import { useLocation } from 'react-router-dom';
import { Paper, Typography } from '@mui/material';
import { PageHeader } from '../../components/Page';
import { NAV_MODULES } from '../../shell/Shell';

// Modules whose screens are not in this build yet, and unknown paths.
export default function ModulePlaceholder() {
  const { pathname } = useLocation();
  const module = NAV_MODULES.find((m) => m.to !== '/' && m.match.test(pathname));
  return (
    <>
      <PageHeader title={module?.label ?? 'Page not found'} />
      <Paper sx={{ p: 3 }}>
        <Typography color="text.secondary">
          {module ? 'This screen is not available in this version of the web application.' : `There is no page at ${pathname}.`}
        </Typography>
      </Paper>
    </>
  );
}
