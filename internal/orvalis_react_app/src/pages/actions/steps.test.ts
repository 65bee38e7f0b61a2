import { describe, expect, it } from 'vitest';
import {
  actionPayload, emptyActionForm, expectationFrom, expectationOfKind, expectationToSend, newShellStep, newSqlStep,
  newWebtaskStep, shellStepFrom, shellSteps, sqlStepFrom, sqlSteps, webtaskStepFrom, webtaskSteps,
} from './steps';

describe('step payloads', () => {
  it('number SQL steps from 0 and web-task steps from 1, in editor order', () => {
    const sql = sqlSteps([{ ...newSqlStep(1), sqlText: 'SELECT 1' }, { ...newSqlStep(2), sqlText: 'SELECT 2' }]);
    expect(sql.value?.map((s) => s.order)).toEqual([0, 1]);
    const web = webtaskSteps([{ ...newWebtaskStep(1), url: '/a' }, { ...newWebtaskStep(2), url: '/b' }]);
    expect(web.value?.map((s) => s.stepOrder)).toEqual([1, 2]);
    expect(web.value?.[0]).not.toHaveProperty('order');
  });

  it('build each kind with its own keys', () => {
    const sql = sqlSteps([{ ...newSqlStep(1), name: 'count', sqlText: 'SELECT count(*) AS n FROM t', timeout: '30',
      captures: '{"n": {"source": "column", "name": "n"}}', onFailure: 'continue' }]);
    expect(sql.value).toEqual([{ order: 0, name: 'count', sqlText: 'SELECT count(*) AS n FROM t', timeoutSeconds: 30,
      expectation: null, outputCapture: { n: { source: 'column', name: 'n' } }, onFailure: 'continue' }]);

    const command = shellSteps([{ ...newShellStep(1), command: 'echo {{ x }}', env: '{"LANG": "C"}', captureBytes: '100' }]);
    expect(command.value?.[0]).toMatchObject({ order: 0, runMode: 'command', command: 'echo {{ x }}', scriptText: null,
      shellPath: '/bin/sh', workingDir: null, env: { LANG: 'C' }, outputCaptureMaxBytes: 100, outputTruncation: 'tail' });
    // A script step sends no command: the store refuses a step with both.
    const script = shellSteps([{ ...newShellStep(1), runMode: 'script', command: 'left over', scriptText: 'echo a\necho b' }]);
    expect(script.value?.[0]).toMatchObject({ runMode: 'script', command: null, scriptText: 'echo a\necho b' });

    const web = webtaskSteps([{ ...newWebtaskStep(1), method: 'POST', url: ' /items ', headers: '{"X-Key": "{{ key }}"}',
      body: '{"a": 1}' }]);
    expect(web.value?.[0]).toEqual({ stepOrder: 1, name: 'Step 1', method: 'POST', url: '/items', headers: { 'X-Key': '{{ key }}' },
      body: '{"a": 1}', timeoutSeconds: null, expectation: { kind: 'statusCode', op: '==', value: '200' }, responseCapture: null,
      onFailure: 'exit' });
  });

  it.each([
    ['a time limit that is no number', () => sqlSteps([{ ...newSqlStep(1), timeout: '1.5' }]), 'Step 1: The time limit must be a whole number of seconds'],
    ['captures that are no object', () => sqlSteps([newSqlStep(1), { ...newSqlStep(2), captures: '[1]' }]), 'Step 2: Captures must be a JSON object'],
    ['captures that are no JSON', () => sqlSteps([{ ...newSqlStep(1), captures: '{n:' }]), 'Step 1: Captures is not valid JSON'],
    ['a capture size of 0', () => shellSteps([{ ...newShellStep(1), command: 'true', captureBytes: '0' }]), 'Step 1: The capture size must be a whole number from 1 to 1048576'],
    ['a capture size past 1 MiB', () => shellSteps([{ ...newShellStep(1), command: 'true', captureBytes: '1048577' }]), 'Step 1: The capture size must be a whole number from 1 to 1048576'],
    ['an environment value that is a number', () => shellSteps([{ ...newShellStep(1), command: 'true', env: '{"N": 1}' }]), 'Step 1: The environment: the value of N must be a text'],
    ['an empty script', () => shellSteps([{ ...newShellStep(1), runMode: 'script', command: 'true' }]), 'Step 1: The script is empty'],
    ['a header that is no text', () => webtaskSteps([{ ...newWebtaskStep(1), url: '/', headers: '{"X": true}' }]), 'Step 1: The headers: the value of X must be a text'],
    ['a web step without URL', () => webtaskSteps([newWebtaskStep(1)]), 'Step 1: The URL is empty'],
  ])('refuse %s before sending', (_name, build, error) => {
    expect(build()).toEqual({ error });
  });

  it('keep the saved values through a load and a save', () => {
    const sql = { order: 0, name: 's', sqlText: 'SELECT 1', timeoutSeconds: 5, onFailure: 'continue',
      expectation: { kind: 'rowsAffected', op: '>=', value: '2' }, outputCapture: { v: { source: 'column', name: 'v', row: 'last' } } };
    expect(sqlSteps([sqlStepFrom(sql)]).value).toEqual([sql]);
    const shell = { order: 0, name: 's', runMode: 'script', command: null, scriptText: 'ls', shellPath: '/bin/bash', workingDir: '/tmp',
      timeoutSeconds: null, env: { A: 'b' }, outputCaptureMaxBytes: 4096, outputTruncation: 'head', onFailure: 'exit',
      expectation: { kind: 'regexMatch', value: 'v(\\d+)', group: '1', expected: '2' }, outputCapture: null };
    expect(shellSteps([shellStepFrom(shell)]).value).toEqual([shell]);
    const web = { order: 1, name: 'w', method: 'PUT', url: 'https://x.example/a', headers: { A: 'b' }, body: 'x', timeoutSeconds: 9,
      expectation: { kind: 'jsonPath', path: '$.ok', value: 'true' }, responseCapture: { t: { source: 'header', name: 'X-T' } }, onFailure: 'exit' };
    const { order: _order, ...rest } = web;
    expect(webtaskSteps([webtaskStepFrom(web)]).value).toEqual([{ ...rest, stepOrder: 1 }]);
  });
});

describe('expectations', () => {
  it.each([
    ['database', expectationOfKind(''), null],
    ['database', expectationOfKind('noError'), { kind: 'noError' }],
    ['database', { ...expectationOfKind('fieldEqualsLast'), column: 'n', expected: '' }, { kind: 'fieldEqualsLast', column: 'n', expected: '' }],
    ['database', expectationOfKind('rowsAffected'), { kind: 'rowsAffected', op: '>=', value: '1' }],
    ['database', { ...expectationOfKind('assert'), assert: 'rows_count > 0' }, { assert: 'rows_count > 0' }],
    ['shell', { ...expectationOfKind('exitCodeEquals'), value: '3' }, { kind: 'exitCodeEquals', value: '3' }],
    // An empty group is group 0 and an empty expected text accepts any match.
    ['shell', { ...expectationOfKind('regexMatch'), value: 'ok', group: '' }, { kind: 'regexMatch', value: 'ok' }],
    ['webtask', expectationOfKind('statusCode'), { kind: 'statusCode', op: '==', value: '200' }],
    ['webtask', expectationOfKind('latency'), { kind: 'latency', value: '1000' }],
    ['webtask', { ...expectationOfKind('bodyRegex'), value: 'id=(\\d+)', group: '1', expected: '7' }, { kind: 'bodyRegex', value: 'id=(\\d+)', group: '1', expected: '7' }],
    ['webtask', { ...expectationOfKind('jsonPath'), path: '$.a', value: '1' }, { kind: 'jsonPath', path: '$.a', value: '1' }],
  ] as const)('%s: %j is sent as %j', (family, form, rule) => {
    expect(expectationToSend(family, form)).toEqual({ rule });
  });

  it('refuse a field rule without column and an empty assert', () => {
    expect(expectationToSend('database', expectationOfKind('fieldEqualsFirst')).error).toBe('The expectation needs a column name');
    expect(expectationToSend('database', expectationOfKind('assert')).error).toBe('The assert expression is empty');
  });

  it.each([
    // Older or foreign forms stay as JSON, so a save keeps them as they were.
    ['database', { kind: 'fieldEquals', column: 'n', expected: '1' }],
    ['database', { rows_min: 2 }],
    ['database', { kind: 'rowExists', rows_min: 5 }],
    ['shell', { kind: 'exitCodeEquals', value: 3 }],
    ['webtask', { kind: 'statusCode', value: 201 }],
  ] as const)('%s: %j is kept as a custom rule', (family, rule) => {
    const form = expectationFrom(family, rule);
    expect(form.kind).toBe('custom');
    expect(expectationToSend(family, form)).toEqual({ rule });
  });

  it('read the assert form back', () => {
    expect(expectationFrom('database', { assert: 'rows_count == 1' })).toMatchObject({ kind: 'assert', assert: 'rows_count == 1' });
  });
});

describe('action payloads', () => {
  const form = { ...emptyActionForm(), name: 'Nightly', description: '', notes: 'n', enabled: false };
  it('send each resource its own body', () => {
    expect(actionPayload('database', form, [])).toEqual({ value: { name: 'Nightly', dialect: 'generic', description: null,
      notes: 'n', enabled: false, steps: [] } });
    expect(actionPayload('shell', form, [])).toEqual({ value: { name: 'Nightly', description: null, notes: 'n', enabled: false,
      steps: [] } });
    // A web-task save never switches the action, and keeps empty texts.
    expect(actionPayload('webtask', form, [])).toEqual({ value: { name: 'Nightly', description: '', notes: 'n', steps: [] } });
  });

  it('refuse a blank name', () => {
    expect(actionPayload('shell', { ...form, name: '  ' }, []).error).toBe('Name is required');
  });
});
