import { useState } from 'react';
import { Button, InputAdornment, TextField } from '@mui/material';

export const REDACTED = '<redacted>';

// A stored secret is never shown: the field says it is set, and the
// marker goes back to the server for an untouched field so it keeps the
// stored value.
export interface SecretValue {
  stored: boolean;
  value: string;
  touched: boolean;
}

export const secretFrom = (answer: unknown): SecretValue => ({ stored: answer === REDACTED, value: '', touched: false });

export function secretToSend(s: SecretValue): string {
  if (s.touched) return s.value;
  return s.stored ? REDACTED : '';
}

export function SecretField(props: {
  label: string;
  secret: SecretValue;
  onChange: (s: SecretValue) => void;
  // Where an empty value removes the stored secret (webhooks).
  removable?: boolean;
}) {
  const { label, secret, onChange, removable } = props;
  const [id] = useState(() => `secret-${Math.random().toString(36).slice(2)}`);
  const isSet = secret.stored && !secret.touched;
  return (
    <TextField
      id={id}
      label={label}
      type="password"
      autoComplete="new-password"
      value={secret.touched ? secret.value : ''}
      placeholder={isSet ? '•••••••• (set)' : ''}
      helperText={isSet ? 'A value is stored. Leave empty to keep it.' : secret.stored && secret.touched && !secret.value && removable
        ? 'The stored value will be removed.' : ' '}
      onChange={(e) => onChange({ ...secret, value: e.target.value, touched: e.target.value !== '' || !!removable })}
      slotProps={{
        inputLabel: { shrink: true },
        htmlInput: { 'data-secret-state': isSet ? 'set' : 'unset' },
        input: removable && isSet ? {
          endAdornment: (
            <InputAdornment position="end">
              <Button size="small" onClick={() => onChange({ ...secret, value: '', touched: true })}>Remove</Button>
            </InputAdornment>
          ),
        } : undefined,
      }}
    />
  );
}
