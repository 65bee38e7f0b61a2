import { lazy, Suspense } from 'react';
import { Navigate, Route, Routes } from 'react-router-dom';
import { PageLoading } from '../../components/StateScreens';
import ModulePlaceholder from '../modules/ModulePlaceholder';

const ActionsList = lazy(() => import('./ActionsList'));
const Editors = lazy(() => import('./Editors'));

export default function ActionsRoutes() {
  return (
    <Suspense fallback={<PageLoading />}>
      <Routes>
        <Route index element={<Navigate to="/actions/list" replace />} />
        <Route path="list" element={<ActionsList />} />
        <Route path="create" element={<Editors kind="database" />} />
        <Route path="create-shell" element={<Editors kind="shell" />} />
        <Route path="create-webtask" element={<Editors kind="webtask" />} />
        <Route path="edit/:id" element={<Editors kind="database" />} />
        <Route path="edit-shell/:id" element={<Editors kind="shell" />} />
        <Route path="edit-webtask/:id" element={<Editors kind="webtask" />} />
        <Route path="*" element={<ModulePlaceholder />} />
      </Routes>
    </Suspense>
  );
}
