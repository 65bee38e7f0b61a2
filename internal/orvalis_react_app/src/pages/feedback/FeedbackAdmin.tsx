import { useState } from 'react';
import { Alert, Box, Button, Chip, Dialog, DialogActions, DialogContent, DialogTitle, IconButton, Link, MenuItem, Paper, Stack,
  Table, TableBody, TableCell, TableContainer, TableHead, TableRow, TextField, Tooltip } from '@mui/material';
import CloseIcon from '@mui/icons-material/Close';
import { FEEDBACK_STATUSES, feedbackApi, type FeedbackKind, type FeedbackReport } from '../../api/feedback';
import { usersApi } from '../../api/users';
import { OutcomeAlert, useAction } from '../../components/Feedback';
import { PageHeader } from '../../components/Page';
import { useLoad } from '../../components/useLoad';
import { useHelp } from '../../shell/HelpDrawer';
import { useFormatDate } from '../../shell/useFormatDate';

const TITLES: Record<FeedbackKind, { title: string; one: string }> = {
  bug: { title: 'Bug reports', one: 'bug report' },
  feature: { title: 'Feature requests', one: 'feature request' },
};

const sizeText = (n: number) => (n < 1024 ? `${n} B` : n < 1048576 ? `${(n / 1024).toFixed(1)} KB` : `${(n / 1048576).toFixed(1)} MB`);

function EditDialog({ report, onSave, onClose, busy }: {
  report: FeedbackReport; busy: boolean; onSave: (b: { summary: string; description: string }) => void; onClose: () => void;
}) {
  const [summary, setSummary] = useState(report.summary);
  const [description, setDescription] = useState(report.description);
  return (
    <Dialog open onClose={onClose} fullWidth maxWidth="sm" aria-labelledby="feedback-edit-title">
      <DialogTitle id="feedback-edit-title">Edit number {report.id}</DialogTitle>
      <DialogContent>
        <Stack spacing={2} sx={{ mt: 1 }}>
          <TextField label="Summary" value={summary} onChange={(e) => setSummary(e.target.value)} />
          <TextField label="Description" value={description} onChange={(e) => setDescription(e.target.value)} multiline minRows={5} />
        </Stack>
      </DialogContent>
      <DialogActions>
        <Button onClick={onClose}>Cancel</Button>
        {/* Empty texts leave the stored ones as they are. */}
        <Button variant="contained" disabled={busy || !summary.trim() || !description.trim()}
          onClick={() => onSave({ summary, description })}>Save</Button>
      </DialogActions>
    </Dialog>
  );
}

export default function FeedbackAdmin({ kind }: { kind: FeedbackKind }) {
  const t = TITLES[kind];
  const fmt = useFormatDate();
  const { openHelp } = useHelp();
  const { value, error, reload } = useLoad(() => feedbackApi.list(kind), [kind]);
  const users = useLoad(() => usersApi.list());
  const { outcome, busy, run } = useAction();
  const [editing, setEditing] = useState<FeedbackReport | null>(null);
  const userName = (id: number) => (users.value ?? []).find((u) => u.id === id)?.name ?? `user ${id}`;

  const change = async (action: () => Promise<unknown>, done: string, failed: string) => {
    const ok = await run(action, done, failed);
    await reload();
    return ok;
  };
  const remove = (r: FeedbackReport) => {
    if (window.confirm(`Delete ${t.one} number ${r.id} and its attachments?`)) {
      void change(() => feedbackApi.remove(kind, r.id), `Number ${r.id} deleted.`, `Failed to delete the ${t.one}.`);
    }
  };

  return (
    <>
      <PageHeader title={t.title} actions={<Button onClick={() => openHelp('feedback')}>Help</Button>} />
      {error && <Alert severity="error" sx={{ mb: 2 }}>{error}</Alert>}
      <OutcomeAlert outcome={outcome} />
      <Paper variant="outlined">
        <TableContainer>
          <Table size="small" aria-label={t.title} sx={{ minWidth: 900 }}>
            <TableHead>
              <TableRow>
                <TableCell>#</TableCell><TableCell>Summary</TableCell><TableCell>From</TableCell><TableCell>Sent</TableCell>
                <TableCell>Status</TableCell><TableCell>Attachments</TableCell><TableCell />
              </TableRow>
            </TableHead>
            <TableBody>
              {(value ?? []).map((r) => (
                <TableRow key={r.id} data-testid={`feedback-${r.id}`} sx={{ verticalAlign: 'top' }}>
                  <TableCell>{r.id}</TableCell>
                  <TableCell sx={{ maxWidth: 360 }}>
                    <Box sx={{ fontWeight: 500, overflowWrap: 'anywhere' }}>{r.summary}</Box>
                    <Box sx={{ color: 'text.secondary', whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' }}>{r.description}</Box>
                  </TableCell>
                  <TableCell>{userName(r.userId)}</TableCell>
                  <TableCell sx={{ whiteSpace: 'nowrap' }}>{fmt(r.createdAt)}</TableCell>
                  <TableCell>
                    <TextField select size="small" value={r.status}
                      slotProps={{ htmlInput: { 'aria-label': `Status of number ${r.id}` } }}
                      onChange={(e) => void change(() => feedbackApi.update(kind, r.id, { status: e.target.value }),
                        `Number ${r.id} is now ${e.target.value}.`, 'Failed to change the status.')}>
                      {FEEDBACK_STATUSES.map((s) => <MenuItem key={s} value={s}>{s}</MenuItem>)}
                    </TextField>
                  </TableCell>
                  <TableCell>
                    <Stack spacing={0.5}>
                      {(r.feedbackAttachments ?? []).map((a) => (
                        <Box key={a.id} sx={{ display: 'flex', alignItems: 'center', gap: 0.5 }}>
                          <Link href={feedbackApi.attachmentUrl(a.id)} target="_blank" rel="noopener noreferrer"
                            sx={{ overflowWrap: 'anywhere' }}>{a.fileName}</Link>
                          <Chip size="small" label={sizeText(a.fileSize)} />
                          <Tooltip title="Remove attachment">
                            <IconButton size="small" aria-label={`Remove ${a.fileName}`} disabled={busy}
                              onClick={() => void change(() => feedbackApi.removeAttachment(a.id), `${a.fileName} removed.`,
                                'Failed to remove the attachment.')}><CloseIcon fontSize="small" /></IconButton>
                          </Tooltip>
                        </Box>
                      ))}
                      <Box>
                        <Button size="small" component="label" disabled={busy}>
                          Add files
                          <input type="file" hidden multiple aria-label={`Add files to number ${r.id}`} onChange={(e) => {
                            const files = Array.from(e.target.files ?? []);
                            e.target.value = '';
                            if (files.length) void change(() => feedbackApi.addAttachments(kind, r.id, files), 'Files added.',
                              'Failed to add the files.');
                          }} />
                        </Button>
                      </Box>
                    </Stack>
                  </TableCell>
                  <TableCell align="right" sx={{ whiteSpace: 'nowrap' }}>
                    <Button size="small" onClick={() => setEditing(r)}>Edit</Button>
                    <Button size="small" color="error" onClick={() => remove(r)}>Delete</Button>
                  </TableCell>
                </TableRow>
              ))}
              {value && value.length === 0 && <TableRow><TableCell colSpan={7}>Nothing has been sent yet.</TableCell></TableRow>}
            </TableBody>
          </Table>
        </TableContainer>
      </Paper>
      {editing && <EditDialog report={editing} busy={busy} onClose={() => setEditing(null)} onSave={(b) => {
        void change(() => feedbackApi.update(kind, editing.id, b), `Number ${editing.id} saved.`, `Failed to save the ${t.one}.`)
          .then((ok) => { if (ok) setEditing(null); });
      }} />}
    </>
  );
}
