import { lazy, Suspense } from 'react';
import { Link as RouterLink, Navigate, Route, Routes, useLocation } from 'react-router-dom';
import { Box, Tab, Tabs } from '@mui/material';
import { PageLoading } from '../../components/StateScreens';

const Overview = lazy(() => import('./Overview'));
const ServerUrl = lazy(() => import('./ServerUrl'));
const Email = lazy(() => import('./Email'));
const Https = lazy(() => import('./Https'));
const Sms = lazy(() => import('./Sms'));
const Alerts = lazy(() => import('./Alerts'));
const Users = lazy(() => import('./Users'));
const UserEdit = lazy(() => import('./UserEdit'));
const Branding = lazy(() => import('./Branding'));
const Webhooks = lazy(() => import('./Webhooks'));
const Updates = lazy(() => import('./Updates'));
const ModulePlaceholder = lazy(() => import('../modules/ModulePlaceholder'));
const FeedbackAdmin = lazy(() => import('../feedback/FeedbackAdmin'));

const PAGES = [
  ['overview', 'Overview'],
  ['server-url', 'Server URL'],
  ['email', 'E-mail'],
  ['https', 'HTTPS'],
  ['sms', 'SMS'],
  ['alerts', 'Alerts'],
  ['users', 'Users'],
  ['branding', 'Branding'],
  ['webhooks', 'Webhooks'],
  ['updates', 'Updates'],
  ['bug-reports', 'Bug reports'],
  ['feature-requests', 'Feature requests'],
] as const;

export default function SettingsRoutes() {
  const { pathname } = useLocation();
  const current = PAGES.find(([p]) => pathname.startsWith(`/settings/${p}`))?.[0] ?? false;
  return (
    <>
      <Box sx={{ borderBottom: 1, borderColor: 'divider', mb: 3 }}>
        <Tabs value={current} variant="scrollable" scrollButtons="auto" allowScrollButtonsMobile aria-label="Settings pages">
          {PAGES.map(([p, label]) => <Tab key={p} value={p} label={label} component={RouterLink} to={`/settings/${p}`} />)}
        </Tabs>
      </Box>
      <Suspense fallback={<PageLoading />}>
        <Routes>
          <Route index element={<Navigate to="/settings/overview" replace />} />
          <Route path="overview" element={<Overview />} />
          <Route path="server-url" element={<ServerUrl />} />
          <Route path="email" element={<Email />} />
          <Route path="https" element={<Https />} />
          <Route path="sms" element={<Sms />} />
          <Route path="alerts" element={<Alerts />} />
          <Route path="users" element={<Users />} />
          <Route path="users/edit" element={<UserEdit />} />
          <Route path="branding" element={<Branding />} />
          <Route path="webhooks" element={<Webhooks />} />
          <Route path="updates" element={<Updates />} />
          <Route path="bug-reports" element={<FeedbackAdmin kind="bug" />} />
          <Route path="feature-requests" element={<FeedbackAdmin kind="feature" />} />
          <Route path="*" element={<ModulePlaceholder />} />
        </Routes>
      </Suspense>
    </>
  );
}
