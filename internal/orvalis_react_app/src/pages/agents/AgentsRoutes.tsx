import { lazy, Suspense } from 'react';
import { Route, Routes } from 'react-router-dom';
import { PageLoading } from '../../components/StateScreens';

const Agents = lazy(() => import('./Agents'));
const AgentDetail = lazy(() => import('./AgentDetail'));

export default function AgentsRoutes() {
  return (
    <Suspense fallback={<PageLoading />}>
      <Routes>
        <Route index element={<Agents />} />
        <Route path=":uuid" element={<AgentDetail />} />
      </Routes>
    </Suspense>
  );
}
