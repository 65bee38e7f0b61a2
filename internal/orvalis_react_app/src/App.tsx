import { lazy, Suspense } from 'react';
import { Navigate, Route, Routes } from 'react-router-dom';
import { ErrorScreen, LoadingScreen, PageLoading, SuspendedScreen } from './components/StateScreens';
import { SessionProvider, useSession } from './state/session';
import { screenFor } from './state/startup';

const SignIn = lazy(() => import('./pages/signin/SignIn'));
const AdminCode = lazy(() => import('./pages/signin/AdminCode'));
const SetupWizard = lazy(() => import('./pages/signin/SetupWizard'));
const Shell = lazy(() => import('./shell/Shell'));

function Screens() {
  const { state } = useSession();
  switch (screenFor(state)) {
    case 'loading':
      return <LoadingScreen />;
    case 'error':
      return <ErrorScreen />;
    case 'suspended':
      return <SuspendedScreen />;
    case 'admin-code':
      return (
        <Routes>
          <Route path="/settings/setup" element={<SetupWizard />} />
          <Route path="*" element={<AdminCode />} />
        </Routes>
      );
    case 'signed-out':
      return (
        <Routes>
          <Route path="/" element={<SignIn />} />
          <Route path="/settings" element={<AdminCode />} />
          <Route path="/settings/setup" element={<SetupWizard />} />
          <Route path="*" element={<Navigate to="/" replace />} />
        </Routes>
      );
    case 'shell':
      return <Shell />;
  }
}

export function App() {
  return (
    <SessionProvider>
      <Suspense fallback={<PageLoading />}>
        <Screens />
      </Suspense>
    </SessionProvider>
  );
}
