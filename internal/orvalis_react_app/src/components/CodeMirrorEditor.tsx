import { useMemo } from 'react';
import CodeMirror, { EditorView, type Extension } from '@uiw/react-codemirror';
import { sql } from '@codemirror/lang-sql';
import { json } from '@codemirror/lang-json';
import { StreamLanguage } from '@codemirror/language';
import { shell } from '@codemirror/legacy-modes/mode/shell';
import type { CodeEditorProps } from './CodeEditor';

const LANGUAGES: Record<CodeEditorProps['language'], () => Extension[]> = {
  sql: () => [sql()],
  shell: () => [StreamLanguage.define(shell)],
  json: () => [json()],
  text: () => [],
};

export default function CodeMirrorEditor({ label, value, onChange, language, placeholder, minHeight }: CodeEditorProps) {
  const extensions = useMemo(() => [
    ...LANGUAGES[language](),
    EditorView.lineWrapping,
    // The editable area carries the field's name for assistive technology.
    EditorView.contentAttributes.of({ 'aria-label': label }),
  ], [language, label]);
  return (
    <CodeMirror value={value} onChange={onChange} extensions={extensions} placeholder={placeholder}
      minHeight={`${minHeight}px`} maxHeight="480px"
      basicSetup={{ foldGutter: false, highlightActiveLine: false, autocompletion: false, searchKeymap: false }} />
  );
}
