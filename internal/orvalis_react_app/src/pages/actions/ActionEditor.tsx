import { useEffect, useMemo, useState, type ComponentType } from 'react';
import { Link as RouterLink, useNavigate, useParams } from 'react-router-dom';
import { Alert, Box, Button, IconButton, MenuItem, Paper, Stack, TextField, Tooltip, Typography } from '@mui/material';
import ArrowUpwardIcon from '@mui/icons-material/ArrowUpward';
import ArrowDownwardIcon from '@mui/icons-material/ArrowDownward';
import DeleteIcon from '@mui/icons-material/Delete';
import { shellActionsApi, sqlActionsApi, webtaskActionsApi, type ActionKind, type StepResult } from '../../api/actions';
import { errorText } from '../../api/client';
import { jobTargets, type Choice } from '../../api/jobs';
import { CodeEditor } from '../../components/CodeEditor';
import { OutcomeAlert, useAction } from '../../components/Feedback';
import { PageHeader } from '../../components/Page';
import { PageLoading } from '../../components/StateScreens';
import { useHelp } from '../../shell/HelpDrawer';
import { StepResults } from './parts';
import { ShellStepBody, SqlStepBody, WebtaskStepBody, type StepBodyProps } from './StepBodies';
import {
  actionPayload, emptyActionForm, newShellStep, newSqlStep, newWebtaskStep, parseObject, shellStepFrom, shellSteps, SQL_DIALECTS,
  sqlStepFrom, sqlSteps, testVariables, webtaskStepFrom, webtaskSteps, type ActionForm, type Built,
} from './steps';

interface Loaded<S> {
  form: ActionForm;
  steps: S[];
}

// What differs between the three editors.
interface EditorConfig<S extends { key: string }> {
  kind: ActionKind;
  title: string;
  editPath: string;
  connectionLabel: string;
  load: (id: number) => Promise<Loaded<S>>;
  newStep: (n: number) => S;
  build: (steps: S[]) => Built<unknown[]>;
  save: (id: number | null, body: Record<string, unknown>) => Promise<number>;
  dryRun: (connectionId: number, steps: unknown[], variables: Record<string, unknown>, dialect: string) => Promise<StepResult[] | null>;
  Body: ComponentType<StepBodyProps<S>>;
}

const texts = (a: { name: string; description: string | null; notes?: string | null }) =>
  ({ name: a.name, description: a.description ?? '', notes: a.notes ?? '' });

export const SQL_EDITOR: EditorConfig<ReturnType<typeof newSqlStep>> = {
  kind: 'database', title: 'SQL action', editPath: '/actions/edit', connectionLabel: 'Database connection',
  load: async (id) => {
    const a = await sqlActionsApi.get(id);
    return { form: { ...texts(a), dialect: a.dialect, enabled: a.enabled }, steps: (a.steps ?? []).map(sqlStepFrom) };
  },
  newStep: newSqlStep,
  build: sqlSteps,
  save: async (id, body) => (id === null ? (await sqlActionsApi.create(body)).id : (await sqlActionsApi.update(id, body), id)),
  dryRun: (connectionId, steps, variables, dialect) => sqlActionsApi.test({ connectionId, dialect, steps, variables }),
  Body: SqlStepBody,
};

export const SHELL_EDITOR: EditorConfig<ReturnType<typeof newShellStep>> = {
  kind: 'shell', title: 'shell action', editPath: '/actions/edit-shell', connectionLabel: 'Shell connection',
  load: async (id) => {
    const a = await shellActionsApi.get(id);
    return { form: { ...texts(a), dialect: '', enabled: a.enabled }, steps: (a.steps ?? []).map(shellStepFrom) };
  },
  newStep: newShellStep,
  build: shellSteps,
  save: async (id, body) => (id === null ? (await shellActionsApi.create(body)).id : (await shellActionsApi.update(id, body), id)),
  dryRun: (shellConnectionId, steps, variables) => shellActionsApi.test({ shellConnectionId, steps, variables }),
  Body: ShellStepBody,
};

export const WEBTASK_EDITOR: EditorConfig<ReturnType<typeof newWebtaskStep>> = {
  kind: 'webtask', title: 'web-task action', editPath: '/actions/edit-webtask', connectionLabel: 'Web-task connection',
  load: async (id) => {
    const a = await webtaskActionsApi.get(id);
    return { form: { ...texts(a), dialect: '', enabled: false }, steps: (a.steps ?? []).map(webtaskStepFrom) };
  },
  newStep: newWebtaskStep,
  build: webtaskSteps,
  save: async (id, body) => (id === null ? await webtaskActionsApi.create(body) : await webtaskActionsApi.update(id, body)).id,
  dryRun: (connectionId, steps, variables) => webtaskActionsApi.test({ connectionId, steps, variables }),
  Body: WebtaskStepBody,
};

function StepFrame({ index, count, name, onMove, onRemove, children }: {
  index: number; count: number; name: string; onMove: (to: number) => void; onRemove: () => void; children: React.ReactNode;
}) {
  return (
    <Paper variant="outlined" sx={{ p: { xs: 1.5, sm: 2 } }} component="section" aria-label={`Step ${index + 1}`}>
      <Box sx={{ display: 'flex', alignItems: 'center', mb: 2, gap: 1 }}>
        <Typography variant="subtitle1" component="h2" sx={{ flex: 1, minWidth: 0, overflowWrap: 'anywhere' }}>
          Step {index + 1}{name ? `: ${name}` : ''}
        </Typography>
        <Tooltip title="Move up"><span>
          <IconButton aria-label="Move up" size="small" disabled={index === 0} onClick={() => onMove(index - 1)}><ArrowUpwardIcon /></IconButton>
        </span></Tooltip>
        <Tooltip title="Move down"><span>
          <IconButton aria-label="Move down" size="small" disabled={index === count - 1} onClick={() => onMove(index + 1)}><ArrowDownwardIcon /></IconButton>
        </span></Tooltip>
        <Tooltip title="Remove step">
          <IconButton aria-label="Remove step" size="small" color="error" onClick={onRemove}><DeleteIcon /></IconButton>
        </Tooltip>
      </Box>
      {children}
    </Paper>
  );
}

function DryRun<S extends { key: string }>({ config, steps, dialect, variablesText, setVariablesText }: {
  config: EditorConfig<S>; steps: S[]; dialect: string; variablesText: string; setVariablesText: (v: string) => void;
}) {
  const [connections, setConnections] = useState<Choice[] | null>(null);
  const [connectionId, setConnectionId] = useState<number | ''>('');
  const [results, setResults] = useState<StepResult[] | null>(null);
  const { outcome, setOutcome, busy, run } = useAction();
  useEffect(() => {
    jobTargets.connections(config.kind).then(
      (list) => setConnections(list ?? []),
      (e) => { setConnections([]); setOutcome({ severity: 'error', text: errorText(e, 'Failed to load the connections.') }); },
    );
  }, [config.kind, setOutcome]);
  const start = async () => {
    setResults(null);
    const built = config.build(steps);
    if (built.error) return setOutcome({ severity: 'error', text: built.error });
    const vars = testVariables(variablesText);
    if (vars.error) return setOutcome({ severity: 'error', text: vars.error });
    if (connectionId === '') return setOutcome({ severity: 'error', text: `Choose a ${config.connectionLabel.toLowerCase()}` });
    await run(async () => setResults((await config.dryRun(connectionId, built.value!, vars.value!, dialect)) ?? []),
      'Dry run finished.', 'The dry run failed.');
  };
  return (
    <Paper variant="outlined" sx={{ p: { xs: 1.5, sm: 2 } }} component="section" aria-label="Dry run">
      <Typography variant="subtitle1" component="h2" gutterBottom>Dry run</Typography>
      <Typography variant="body2" color="text.secondary" sx={{ mb: 2 }}>
        Runs the steps as they are in the editor, without saving them and without recording a run.
      </Typography>
      <Stack spacing={2}>
        <TextField select label={config.connectionLabel} value={connectionId} onChange={(e) => setConnectionId(Number(e.target.value))}
          disabled={!connections} helperText={connections && connections.length === 0 ? 'No connection of this kind yet.' : ' '}>
          {(connections ?? []).map((c) => <MenuItem key={c.id} value={c.id}>{c.name}</MenuItem>)}
        </TextField>
        <CodeEditor label="Test variables (JSON)" language="json" value={variablesText} onChange={setVariablesText}
          placeholder='{ "day": "2024-05-01" }' minHeight={48} />
        <Box><Button variant="outlined" onClick={() => void start()} disabled={busy}>Run dry run</Button></Box>
        <OutcomeAlert outcome={outcome} />
        {results && <StepResults results={results} />}
      </Stack>
    </Paper>
  );
}

export function ActionEditor<S extends { key: string; name: string }>({ config }: { config: EditorConfig<S> }) {
  const params = useParams();
  const id = params.id ? Number(params.id) : null;
  const navigate = useNavigate();
  const { openHelp } = useHelp();
  const [form, setForm] = useState<ActionForm | null>(id === null ? emptyActionForm() : null);
  const [steps, setSteps] = useState<S[]>(() => (id === null ? [config.newStep(1)] : []));
  const [loadError, setLoadError] = useState('');
  const [variablesText, setVariablesText] = useState('');
  const { outcome, setOutcome, busy, run } = useAction();

  useEffect(() => {
    if (id === null) return;
    config.load(id).then(
      (l) => { setForm(l.form); setSteps(l.steps); },
      (e) => setLoadError(errorText(e, 'Failed to load the action.')),
    );
  }, [id, config]);

  // The checks of the steps use the test variables while they read.
  const variables = useMemo(() => {
    const r = parseObject(variablesText, 'Variables');
    return r.error ? null : r.value ?? {};
  }, [variablesText]);

  if (loadError) return <><PageHeader title={`Edit ${config.title}`} /><Alert severity="error">{loadError}</Alert></>;
  if (!form) return <PageLoading />;

  const patchStep = (i: number, p: Partial<S>) => setSteps((all) => all.map((s, n) => (n === i ? { ...s, ...p } : s)));
  const move = (from: number, to: number) => setSteps((all) => {
    const next = [...all];
    const [s] = next.splice(from, 1);
    next.splice(to, 0, s);
    return next;
  });
  const save = async () => {
    const built = config.build(steps);
    if (built.error) return setOutcome({ severity: 'error', text: built.error });
    const body = actionPayload(config.kind, form, built.value!);
    if (body.error) return setOutcome({ severity: 'error', text: body.error });
    let saved = 0;
    const ok = await run(async () => { saved = await config.save(id, body.value!); }, 'Action saved.', 'Failed to save the action.');
    if (ok && id === null) navigate(`${config.editPath}/${saved}`, { replace: true });
  };
  const set = (k: keyof ActionForm) => (e: { target: { value: string } }) => setForm({ ...form, [k]: e.target.value });

  return (
    <>
      <PageHeader title={id === null ? `New ${config.title}` : `Edit ${config.title}`} actions={<>
        <Button onClick={() => openHelp('actions')}>Help</Button>
        <Button component={RouterLink} to={`/actions/list?type=${config.kind}`}>Back to actions</Button>
      </>} />
      <Stack spacing={2}>
        <Paper variant="outlined" sx={{ p: { xs: 1.5, sm: 2 } }} component="section" aria-label="Action">
          <Stack spacing={2}>
            <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', sm: config.kind === 'database' ? '2fr 1fr' : '1fr' } }}>
              <TextField label="Name" value={form.name} onChange={set('name')} required />
              {config.kind === 'database' && (
                <TextField select label="Dialect" value={form.dialect} onChange={set('dialect')}
                  helperText="Decides the grammar of the syntax check">
                  {SQL_DIALECTS.map((d) => <MenuItem key={d} value={d}>{d}</MenuItem>)}
                </TextField>
              )}
            </Box>
            <TextField label="Description" value={form.description} onChange={set('description')} />
            <TextField label="Notes" value={form.notes} onChange={set('notes')} multiline minRows={2} />
          </Stack>
        </Paper>
        {steps.map((s, i) => (
          <StepFrame key={s.key} index={i} count={steps.length} name={s.name} onMove={(to) => move(i, to)}
            onRemove={() => setSteps((all) => all.filter((_x, n) => n !== i))}>
            <config.Body step={s} onChange={(p) => patchStep(i, p)} context={{ dialect: form.dialect, variables }} />
          </StepFrame>
        ))}
        <Box><Button onClick={() => setSteps((all) => [...all, config.newStep(all.length + 1)])}>Add step</Button></Box>
        <OutcomeAlert outcome={outcome} />
        <Box sx={{ display: 'flex', gap: 1, justifyContent: 'flex-end' }}>
          <Button variant="contained" onClick={() => void save()} disabled={busy}>Save</Button>
        </Box>
        <DryRun config={config} steps={steps} dialect={form.dialect} variablesText={variablesText} setVariablesText={setVariablesText} />
      </Stack>
    </>
  );
}
