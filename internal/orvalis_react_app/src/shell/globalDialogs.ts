import type { ComponentType } from 'react';

// Dialogs that belong to no page (the agent registration request, for
// one) register here; the shell keeps every registered one mounted.
const dialogs: ComponentType[] = [];

export function registerGlobalDialog(dialog: ComponentType): void {
  if (!dialogs.includes(dialog)) dialogs.push(dialog);
}

export function globalDialogs(): readonly ComponentType[] {
  return dialogs;
}
