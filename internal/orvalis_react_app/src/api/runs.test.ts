import { describe, expect, it } from 'vitest';
import { applyProgressEvent, applyRunEvent, liveRunEvent, progressFrom, type RunItem } from './runs';
import { applyHealth, type ConnectionRow } from '../pages/connections/AllConnections';
import { healthEvent } from './connections';

const run = (runId: string, status: string): RunItem => ({ runId, jobId: 1, jobName: 'j', status, queuedAt: '2027-01-01T00:00:00Z',
  startedAt: null, finishedAt: null, triggeredBy: null, triggerSource: null, message: null, rowsAffected: null });

describe('run list after live events', () => {
  const items = [run('a', 'queued'), run('b', 'running')];
  it.each<[string, 'job_progress' | 'job_finished', Record<string, unknown>, string[], boolean]>([
    ['a listed run starts', 'job_progress', { runId: 'a', jobId: 1, type: 'RunStarted', message: 'Run started' }, ['running', 'running'], false],
    ['a listed run finishes; its times come with a reload', 'job_finished', { runId: 'b', jobId: 1, status: 'error', message: 'boom' },
      ['queued', 'error'], true],
    ['a run not on the page asks for the page again', 'job_progress', { runId: 'c', jobId: 1, type: 'RunQueued' }, ['queued', 'running'], true],
  ])('%s', (_n, name, data, statuses, reload) => {
    const ev = liveRunEvent(name, data)!;
    const got = applyRunEvent(items, ev);
    expect(got.items.map((r) => r.status)).toEqual(statuses);
    expect(got.reload).toBe(reload);
  });

  it('ignores payloads without a run identifier', () => {
    expect(liveRunEvent('job_progress', { jobId: 1 })).toBeNull();
    expect(liveRunEvent('job_finished', 'text')).toBeNull();
  });
});

describe('live progress panel', () => {
  const start = progressFrom({ snapshot: { runId: 'r', jobId: 1, status: 'queued', updatedAt: 't0' },
    events: [{ ts: 't0', type: 'RunQueued', message: 'Run queued' }] });
  const fold = (...evs: [('job_progress' | 'job_finished'), Record<string, unknown>][]) =>
    evs.reduce((s, [n, d]) => applyProgressEvent(s, liveRunEvent(n, { runId: 'r', jobId: 1, ...d })!, 'now'), start);

  it('follows the run through its steps to the finish', () => {
    const s = fold(['job_progress', { type: 'RunStarted' }], ['job_progress', { type: 'StepStarted', stepIndex: 0, stepName: 'load' }],
      ['job_progress', { type: 'StepFinished', stepIndex: 0, stepName: 'load', status: 'success', message: 'ok', fields: null }]);
    expect(s.snapshot).toMatchObject({ status: 'running', currentStep: 0, currentStepName: 'load', startedAt: 'now' });
    expect(s.events.map((e) => e.type)).toEqual(['RunQueued', 'RunStarted', 'StepStarted', 'StepFinished']);
    expect(s.finished).toBe(false);
    const done = applyProgressEvent(s, liveRunEvent('job_finished', { runId: 'r', jobId: 1, status: 'canceled', message: 'stopped' })!, 'end');
    expect(done).toMatchObject({ finished: true, snapshot: { status: 'canceled', message: 'stopped' } });
  });

  it('events of another run change nothing', () => {
    expect(applyProgressEvent(start, liveRunEvent('job_finished', { runId: 'other', status: 'success' })!, 'now')).toBe(start);
  });

  it('a finished snapshot opens as finished', () => {
    expect(progressFrom({ snapshot: { runId: 'r', jobId: 1, status: 'success', updatedAt: 't' }, events: null })).toMatchObject(
      { finished: true, events: [] });
  });
});

describe('connection health events', () => {
  const rows: ConnectionRow[] = [
    { kind: 'database', id: 1, name: 'a', detail: '', enabled: true, lastStatus: null, lastError: null, lastCheckedAt: null },
    { kind: 'shell', id: 1, name: 'b', detail: '', enabled: true, lastStatus: 'ok', lastError: null, lastCheckedAt: null },
  ];
  it('kind and id together name the connection', () => {
    const h = healthEvent({ id: 1, kind: 'shell', lastStatus: 'error', lastError: 'refused', lastCheckedAt: '2027-01-01T00:00:00Z' })!;
    expect(applyHealth(rows, h).map((r) => [r.name, r.lastStatus, r.lastError])).toEqual([['a', null, null], ['b', 'error', 'refused']]);
  });
  it.each([[{ id: '1', kind: 'shell' }], [{ id: 1, kind: 'ftp' }], [null]])('ignores %j', (data) => {
    expect(healthEvent(data)).toBeNull();
  });
});
