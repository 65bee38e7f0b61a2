import { lazy, Suspense } from 'react';
import { Box, FormHelperText, FormLabel, LinearProgress } from '@mui/material';

export type CodeLanguage = 'sql' | 'shell' | 'json' | 'text';

export interface CodeEditorProps {
  label: string;
  value: string;
  onChange: (value: string) => void;
  language: CodeLanguage;
  placeholder?: string;
  minHeight?: number;
  helperText?: string;
  error?: boolean;
}

// CodeMirror comes in its own script, loaded with the first editor shown.
const CodeMirrorEditor = lazy(() => import('./CodeMirrorEditor'));

export function CodeEditor(props: CodeEditorProps) {
  const { label, helperText, error, minHeight = 96 } = props;
  return (
    <Box>
      <FormLabel sx={{ display: 'block', mb: 0.5, fontSize: '0.85rem' }} error={error}>{label}</FormLabel>
      <Box sx={{ border: 1, borderColor: error ? 'error.main' : 'divider', borderRadius: 1, overflow: 'hidden',
        '&:focus-within': { borderColor: error ? 'error.main' : 'primary.main' }, '& .cm-editor': { minHeight } }}>
        <Suspense fallback={<LinearProgress aria-label={`Loading the editor of ${label}`} />}>
          <CodeMirrorEditor {...props} minHeight={minHeight} />
        </Suspense>
      </Box>
      {helperText && <FormHelperText error={error} sx={{ whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' }}>{helperText}</FormHelperText>}
    </Box>
  );
}
