import { lazy, Suspense, useState } from 'react';
import { Link as RouterLink, Navigate, Route, Routes, useLocation } from 'react-router-dom';
import { Alert, AppBar, Box, Divider, Drawer, IconButton, List, ListItemButton, ListItemIcon, ListItemText, Menu, MenuItem,
  Toolbar, Tooltip, Typography, useMediaQuery, useTheme } from '@mui/material';
import MenuIcon from '@mui/icons-material/Menu';
import HelpOutlineIcon from '@mui/icons-material/HelpOutlined';
import AccountCircle from '@mui/icons-material/AccountCircle';
import DashboardIcon from '@mui/icons-material/Dashboard';
import CableIcon from '@mui/icons-material/Cable';
import BoltIcon from '@mui/icons-material/Bolt';
import EventRepeatIcon from '@mui/icons-material/EventRepeat';
import PlayCircleIcon from '@mui/icons-material/PlayCircle';
import HistoryIcon from '@mui/icons-material/History';
import DnsIcon from '@mui/icons-material/Dns';
import SettingsIcon from '@mui/icons-material/Settings';
import PersonIcon from '@mui/icons-material/Person';
import { useSession } from '../state/session';
import { EventsProvider, useEventStream, useLiveEvent } from '../state/events';
import { logoutReason, userUpdatePatch } from '../state/startup';
import { PageLoading } from '../components/StateScreens';
import { Bell } from './Bell';
import { HelpProvider, helpModuleFor, useHelp } from './HelpDrawer';
import { globalDialogs, registerGlobalDialog } from './globalDialogs';
import { AgentRegistrationDialog } from '../pages/agents/RegistrationDialog';

const Dashboard = lazy(() => import('../pages/dashboard/Dashboard'));
const Activity = lazy(() => import('../pages/activity/Activity'));
const Notifications = lazy(() => import('../pages/notifications/Notifications'));
const Profile = lazy(() => import('../pages/profile/Profile'));
const PasswordReset = lazy(() => import('../pages/profile/PasswordReset'));
const Settings = lazy(() => import('../pages/settings/SettingsRoutes'));
const ModulePlaceholder = lazy(() => import('../pages/modules/ModulePlaceholder'));
const AllConnections = lazy(() => import('../pages/connections/AllConnections'));
const Databases = lazy(() => import('../pages/connections/Databases'));
const ShellConnections = lazy(() => import('../pages/connections/ShellConnections'));
const Webtasks = lazy(() => import('../pages/connections/Webtasks'));
const Jobs = lazy(() => import('../pages/jobs/Jobs'));
const Runs = lazy(() => import('../pages/runs/Runs'));
const Actions = lazy(() => import('../pages/actions/ActionsRoutes'));
const Agents = lazy(() => import('../pages/agents/AgentsRoutes'));
const BugReport = lazy(() => import('../pages/feedback/BugReport'));
const FeatureRequest = lazy(() => import('../pages/feedback/FeatureRequest'));

registerGlobalDialog(AgentRegistrationDialog);

export const NAV_MODULES = [
  { label: 'Dashboard', to: '/', icon: DashboardIcon, match: /^\/$/ },
  { label: 'Connections', to: '/connections', icon: CableIcon, match: /^\/(connections|databases|shell|webtasks)(\/|$)/ },
  { label: 'Actions', to: '/actions', icon: BoltIcon, match: /^\/actions(\/|$)/ },
  { label: 'Jobs', to: '/jobs', icon: EventRepeatIcon, match: /^\/jobs(\/|$)/ },
  { label: 'Runs', to: '/runs', icon: PlayCircleIcon, match: /^\/runs(\/|$)/ },
  { label: 'Activity', to: '/activity', icon: HistoryIcon, match: /^\/activity(\/|$)/ },
  { label: 'Agents', to: '/agents', icon: DnsIcon, match: /^\/agents(\/|$)/ },
  { label: 'Settings', to: '/settings', icon: SettingsIcon, match: /^\/settings(\/|$)/, adminOnly: true },
  { label: 'My Profile', to: '/user/profile', icon: PersonIcon, match: /^\/user(\/|$)/ },
];

const DRAWER_WIDTH = 232;

function Navigation({ onNavigate }: { onNavigate?: () => void }) {
  const { isAdmin } = useSession();
  const { pathname } = useLocation();
  return (
    <List component="nav" aria-label="Main navigation">
      {NAV_MODULES.filter((m) => !m.adminOnly || isAdmin).map((m) => (
        <ListItemButton key={m.label} component={RouterLink} to={m.to} selected={m.match.test(pathname)} onClick={onNavigate}>
          <ListItemIcon sx={{ minWidth: 40 }}><m.icon /></ListItemIcon>
          <ListItemText primary={m.label} />
        </ListItemButton>
      ))}
    </List>
  );
}

function ConnectionBanner() {
  const { stream } = useEventStream();
  if (!stream.banner) return null;
  return (
    <Alert severity="warning" sx={{ borderRadius: 0 }} role="alert" data-testid="connection-banner">
      {stream.phase === 'disconnected'
        ? `Disconnected from the server (attempt ${stream.attempts}). You will be signed out if the connection does not come back.`
        : `Connection to the server lost. Reconnecting… (attempt ${stream.attempts})`}
    </Alert>
  );
}

function LiveSession() {
  const { state, dispatch, signOut } = useSession();
  useLiveEvent('userUpdate', (data) => {
    const patch = userUpdatePatch(state.user, data);
    if (patch) dispatch({ type: 'userMerged', patch });
  });
  useLiveEvent('logout', (data) => void signOut(logoutReason(data)));
  return null;
}

function UserMenu() {
  const { state, signOut } = useSession();
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  return (
    <>
      <Tooltip title={state.user?.name || 'Account'}>
        <IconButton color="inherit" aria-label="Account" onClick={(e) => setAnchor(e.currentTarget)}><AccountCircle /></IconButton>
      </Tooltip>
      <Menu anchorEl={anchor} open={!!anchor} onClose={() => setAnchor(null)}>
        <Box sx={{ px: 2, py: 1 }}>
          <Typography variant="subtitle2" data-testid="user-name">{state.user?.name}</Typography>
          <Typography variant="caption" color="text.secondary">{state.user?.email}</Typography>
        </Box>
        <Divider />
        <MenuItem component={RouterLink} to="/user/profile" onClick={() => setAnchor(null)}>My Profile</MenuItem>
        <MenuItem component={RouterLink} to="/bug-report" onClick={() => setAnchor(null)}>Report a bug</MenuItem>
        <MenuItem component={RouterLink} to="/feature-request" onClick={() => setAnchor(null)}>Request a feature</MenuItem>
        <MenuItem onClick={() => void signOut()}>Sign out</MenuItem>
      </Menu>
    </>
  );
}

function HelpButton() {
  const { pathname } = useLocation();
  const { openHelp } = useHelp();
  const module = helpModuleFor(pathname);
  if (!module) return null;
  return (
    <Tooltip title="Help">
      <IconButton color="inherit" aria-label="Help" onClick={() => openHelp(module)}><HelpOutlineIcon /></IconButton>
    </Tooltip>
  );
}

function AdminOnly({ children }: { children: React.ReactNode }) {
  const { isAdmin } = useSession();
  return isAdmin ? <>{children}</> : <Navigate to="/" replace />;
}

function Layout() {
  const theme = useTheme();
  const wide = useMediaQuery(theme.breakpoints.up('md'));
  const [open, setOpen] = useState(false);
  return (
    <Box sx={{ display: 'flex', minHeight: '100vh' }}>
      <AppBar position="fixed" sx={{ zIndex: (t) => t.zIndex.drawer + 1 }}>
        <Toolbar>
          {!wide && (
            <IconButton color="inherit" edge="start" aria-label="Open navigation" onClick={() => setOpen(true)} sx={{ mr: 1 }}>
              <MenuIcon />
            </IconButton>
          )}
          <Box component={RouterLink} to="/" sx={{ display: 'flex', alignItems: 'center', gap: 1, color: 'inherit', textDecoration: 'none', flex: 1 }}>
            <img src="/logo.svg" alt="" width={28} height={28} />
            <Typography variant="h6" component="span">Orvalis</Typography>
          </Box>
          <HelpButton />
          <Bell />
          <UserMenu />
        </Toolbar>
      </AppBar>
      <Drawer variant={wide ? 'permanent' : 'temporary'} open={wide || open} onClose={() => setOpen(false)}
        sx={{ width: wide ? DRAWER_WIDTH : undefined, flexShrink: 0, '& .MuiDrawer-paper': { width: DRAWER_WIDTH, boxSizing: 'border-box' } }}>
        <Toolbar />
        <Navigation onNavigate={() => setOpen(false)} />
      </Drawer>
      <Box component="main" sx={{ flex: 1, minWidth: 0 }}>
        <Toolbar />
        <ConnectionBanner />
        <Box sx={{ p: { xs: 2, sm: 3 }, maxWidth: 1280, mx: 'auto' }}>
          <Suspense fallback={<PageLoading />}>
            <Routes>
              <Route path="/" element={<Dashboard />} />
              <Route path="/activity" element={<Activity />} />
              <Route path="/notifications" element={<Notifications />} />
              <Route path="/user" element={<Navigate to="/user/profile" replace />} />
              <Route path="/user/profile" element={<Profile />} />
              <Route path="/user/reset" element={<PasswordReset />} />
              <Route path="/settings/*" element={<AdminOnly><Settings /></AdminOnly>} />
              <Route path="/connections/*" element={<AllConnections />} />
              <Route path="/databases/*" element={<Databases />} />
              <Route path="/shell/*" element={<ShellConnections />} />
              <Route path="/webtasks/*" element={<Webtasks />} />
              <Route path="/jobs/*" element={<Jobs />} />
              <Route path="/runs/*" element={<Runs />} />
              <Route path="/actions/*" element={<Actions />} />
              <Route path="/agents/*" element={<Agents />} />
              <Route path="/bug-report" element={<BugReport />} />
              <Route path="/feature-request" element={<FeatureRequest />} />
              <Route path="*" element={<ModulePlaceholder />} />
            </Routes>
          </Suspense>
        </Box>
      </Box>
      {globalDialogs().map((D, i) => <D key={i} />)}
    </Box>
  );
}

export default function Shell() {
  const { state, signOut } = useSession();
  // The setup administrator of an admin-code session gets no event stream
  // from the server; opening one would only count errors until sign-out.
  const streamed = !!state.user && state.user.id !== 0;
  return (
    <EventsProvider enabled={streamed} onSignOut={() => void signOut()}>
      <HelpProvider>
        <LiveSession />
        <Layout />
      </HelpProvider>
    </EventsProvider>
  );
}

