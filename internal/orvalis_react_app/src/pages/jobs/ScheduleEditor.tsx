import { Box, Checkbox, FormControlLabel, FormGroup, FormLabel, MenuItem, Stack, TextField, ToggleButton,
  ToggleButtonGroup, Typography } from '@mui/material';
import { FREQS, MONTH_NAMES, ORDINALS, WEEKDAY_NAMES, type Freq, type OrdinalWeekday, type ScheduleForm } from '../../lib/schedule';

const FREQ_UNITS: Record<Freq, string> = { minute: 'minutes', hour: 'hours', day: 'days', week: 'weeks', month: 'months', year: 'years' };
const ORDINAL_LABELS: Record<string, string> = {
  first: 'First', second: 'Second', third: 'Third', fourth: 'Fourth', fifth: 'Fifth', last: 'Last', next_to_last: 'Next to last',
};

const toggle = (xs: number[], x: number, on: boolean) => (on ? [...xs, x] : xs.filter((y) => y !== x));
const shrink = { inputLabel: { shrink: true } };

function NumberChecks({ label, names, base, value, onChange }: { label: string; names: string[]; base: number; value: number[];
  onChange: (v: number[]) => void }) {
  return (
    <Box component="fieldset" sx={{ border: 0, p: 0, m: 0 }}>
      <FormLabel component="legend">{label}</FormLabel>
      <FormGroup row>
        {names.map((n, i) => (
          <FormControlLabel key={n} label={n} control={
            <Checkbox size="small" checked={value.includes(i + base)} onChange={(e) => onChange(toggle(value, i + base, e.target.checked))} />} />
        ))}
      </FormGroup>
    </Box>
  );
}

function OrdinalFields({ f, set }: { f: ScheduleForm; set: (p: Partial<ScheduleForm>) => void }) {
  return (
    <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', sm: '1fr 1fr' } }}>
      <TextField select label="Which" value={f.ordinal} onChange={(e) => set({ ordinal: e.target.value as ScheduleForm['ordinal'] })}>
        {ORDINALS.map((o) => <MenuItem key={o} value={o}>{ORDINAL_LABELS[o]}</MenuItem>)}
      </TextField>
      <TextField select label="Day" value={String(f.weekday)}
        onChange={(e) => set({ weekday: (/^\d$/.test(e.target.value) ? Number(e.target.value) : e.target.value) as OrdinalWeekday })}>
        {WEEKDAY_NAMES.map((n, i) => <MenuItem key={n} value={String(i)}>{n}</MenuItem>)}
        <MenuItem value="day">Day</MenuItem>
        <MenuItem value="weekday">Weekday</MenuItem>
        <MenuItem value="weekend">Weekend day</MenuItem>
      </TextField>
    </Box>
  );
}

// The schedule of a job: manual, once, or a series by cron or by rule.
export function ScheduleEditor({ form: f, onChange, zoneLabel }: { form: ScheduleForm; onChange: (f: ScheduleForm) => void;
  zoneLabel: string }) {
  const set = (p: Partial<ScheduleForm>) => onChange({ ...f, ...p });
  const days = Array.from({ length: 31 }, (_, i) => String(i + 1));
  return (
    <Stack spacing={2} data-testid="schedule-editor">
      <ToggleButtonGroup exclusive size="small" value={f.kind} onChange={(_e, v) => v && set({ kind: v })} aria-label="Schedule kind">
        <ToggleButton value="manual">Manual only</ToggleButton>
        <ToggleButton value="single">Once</ToggleButton>
        <ToggleButton value="recurring">Recurring</ToggleButton>
      </ToggleButtonGroup>
      {f.kind === 'manual' && <Typography color="text.secondary">The job runs only when started by hand.</Typography>}
      {f.kind === 'single' && (
        <TextField label="Run at" type="datetime-local" value={f.runAt} onChange={(e) => set({ runAt: e.target.value })} slotProps={shrink} />
      )}
      {f.kind === 'recurring' && (
        <>
          <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', sm: '1fr 1fr' } }}>
            <TextField label="Starts" type="datetime-local" value={f.startAt} onChange={(e) => set({ startAt: e.target.value })} slotProps={shrink} />
            <TextField label="Ends (optional)" type="datetime-local" value={f.endAt} onChange={(e) => set({ endAt: e.target.value })} slotProps={shrink} />
          </Box>
          <ToggleButtonGroup exclusive size="small" value={f.mode} onChange={(_e, v) => v && set({ mode: v })} aria-label="Recurrence">
            <ToggleButton value="structured">By rule</ToggleButton>
            <ToggleButton value="cron">Cron expression</ToggleButton>
          </ToggleButtonGroup>
          {f.mode === 'cron' ? (
            <TextField label="Cron expression" value={f.cron} onChange={(e) => set({ cron: e.target.value })}
              helperText="Five fields: minute, hour, day of month, month, day of week (for example 30 2 * * 1-5)."
              slotProps={{ htmlInput: { spellCheck: false, style: { fontFamily: 'monospace' } } }} />
          ) : (
            <>
              <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: { xs: '1fr', sm: '1fr 1fr 1fr' } }}>
                <TextField label="Every" type="number" value={f.interval} onChange={(e) => set({ interval: Number(e.target.value) })}
                  slotProps={{ htmlInput: { min: 1 } }} />
                <TextField select label="Unit" value={f.freq} onChange={(e) => set({ freq: e.target.value as Freq })}>
                  {FREQS.map((q) => <MenuItem key={q} value={q}>{FREQ_UNITS[q]}</MenuItem>)}
                </TextField>
                {f.freq === 'hour' && (
                  <TextField label="At minute" type="number" value={f.minuteMark} onChange={(e) => set({ minuteMark: Number(e.target.value) })}
                    slotProps={{ htmlInput: { min: 0, max: 59 } }} />
                )}
                {f.freq !== 'minute' && f.freq !== 'hour' && (
                  <TextField label="At time" type="time" value={f.time} onChange={(e) => set({ time: e.target.value })} slotProps={shrink} />
                )}
              </Box>
              {f.freq === 'week' && (
                <NumberChecks label="On" names={WEEKDAY_NAMES} base={0} value={f.weekdays} onChange={(weekdays) => set({ weekdays })} />
              )}
              {(f.freq === 'month' || f.freq === 'year') && (
                <ToggleButtonGroup exclusive size="small" value={f.dateMode} onChange={(_e, v) => v && set({ dateMode: v })} aria-label="Day choice">
                  <ToggleButton value="date">On a date</ToggleButton>
                  <ToggleButton value="ordinal">On the n-th day</ToggleButton>
                </ToggleButtonGroup>
              )}
              {f.freq === 'year' && (
                <NumberChecks label="In" names={MONTH_NAMES} base={1} value={f.months} onChange={(months) => set({ months })} />
              )}
              {f.freq === 'month' && f.dateMode === 'date' && (
                <NumberChecks label="Days of the month" names={days} base={1} value={f.days} onChange={(d) => set({ days: d })} />
              )}
              {f.freq === 'year' && f.dateMode === 'date' && (
                <TextField label="Day of the month" type="number" value={f.day} onChange={(e) => set({ day: Number(e.target.value) })}
                  helperText="Days past the month's end fall on its last day." slotProps={{ htmlInput: { min: 1, max: 31 } }} />
              )}
              {(f.freq === 'month' || f.freq === 'year') && f.dateMode === 'ordinal' && <OrdinalFields f={f} set={set} />}
            </>
          )}
        </>
      )}
      {f.kind !== 'manual' && <Typography variant="caption" color="text.secondary">Times are in {zoneLabel}.</Typography>}
    </Stack>
  );
}
