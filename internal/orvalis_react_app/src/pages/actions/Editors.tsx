import { useParams } from 'react-router-dom';
import type { ActionKind } from '../../api/actions';
import { ActionEditor, SHELL_EDITOR, SQL_EDITOR, WEBTASK_EDITOR } from './ActionEditor';

// The editor of each kind; a new id gives a fresh editor.
export default function Editors({ kind }: { kind: ActionKind }) {
  const { id } = useParams();
  const key = `${kind}-${id ?? 'new'}`;
  if (kind === 'database') return <ActionEditor key={key} config={SQL_EDITOR} />;
  if (kind === 'shell') return <ActionEditor key={key} config={SHELL_EDITOR} />;
  return <ActionEditor key={key} config={WEBTASK_EDITOR} />;
}
