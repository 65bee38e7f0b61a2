import { useRef, useState, type FormEvent } from 'react';
import { Box, Button, Chip, Paper, Stack, TextField, Typography } from '@mui/material';
import { feedbackApi, feedbackForm, type FeedbackKind } from '../../api/feedback';
import { OutcomeAlert, useAction } from '../../components/Feedback';
import { PageHeader } from '../../components/Page';
import { useHelp } from '../../shell/HelpDrawer';

const TEXTS: Record<FeedbackKind, { title: string; intro: string; summary: string; done: string }> = {
  bug: {
    title: 'Report a bug', summary: 'What went wrong',
    intro: 'Tell the administrators what happened, what you expected and how to see it again. Screenshots and logs help.',
    done: 'Thank you. Your bug report was sent',
  },
  feature: {
    title: 'Request a feature', summary: 'What you would like',
    intro: 'Describe what you would like the server to do and what it would help you with.',
    done: 'Thank you. Your feature request was sent',
  },
};

export default function FeedbackForm({ kind }: { kind: FeedbackKind }) {
  const t = TEXTS[kind];
  const { openHelp } = useHelp();
  const [summary, setSummary] = useState('');
  const [description, setDescription] = useState('');
  const [files, setFiles] = useState<File[]>([]);
  const input = useRef<HTMLInputElement>(null);
  const { outcome, setOutcome, busy, run } = useAction();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!summary.trim() || !description.trim()) return setOutcome({ severity: 'error', text: 'Enter a summary and a description.' });
    let id = 0;
    const ok = await run(async () => { id = (await feedbackApi.submit(kind, feedbackForm(summary, description, files))).id; },
      '', 'Failed to send.');
    if (!ok) return;
    setOutcome({ severity: 'success', text: `${t.done} (number ${id}).` });
    setSummary('');
    setDescription('');
    setFiles([]);
    if (input.current) input.current.value = '';
  };
  return (
    <>
      <PageHeader title={t.title} actions={<Button onClick={() => openHelp('feedback')}>Help</Button>} />
      <Paper variant="outlined" sx={{ p: { xs: 2, sm: 3 }, maxWidth: 760 }} component="form" onSubmit={submit} noValidate
        aria-label={t.title}>
        <Typography color="text.secondary" variant="body2" sx={{ mb: 2 }}>{t.intro}</Typography>
        <OutcomeAlert outcome={outcome} />
        <Stack spacing={2}>
          <TextField label="Summary" value={summary} onChange={(e) => setSummary(e.target.value)} helperText={t.summary} required />
          <TextField label="Description" value={description} onChange={(e) => setDescription(e.target.value)} multiline minRows={6} required />
          <Box>
            <Button variant="outlined" component="label">
              Add files
              <input ref={input} type="file" hidden multiple aria-label="Attachments"
                onChange={(e) => setFiles([...files, ...Array.from(e.target.files ?? [])])} />
            </Button>
            <Box sx={{ display: 'flex', flexWrap: 'wrap', gap: 1, mt: 1 }}>
              {files.map((f, i) => (
                <Chip key={`${f.name}-${i}`} label={f.name} onDelete={() => setFiles(files.filter((_x, n) => n !== i))} />
              ))}
            </Box>
          </Box>
          <Box><Button type="submit" variant="contained" disabled={busy}>Send</Button></Box>
        </Stack>
      </Paper>
    </>
  );
}
