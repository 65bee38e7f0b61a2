import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import Markdown, { type Components } from 'react-markdown';
import { Alert, Box, Drawer, IconButton, Typography } from '@mui/material';
import CloseIcon from '@mui/icons-material/Close';
import { fetchHelp } from '../api/help';
import { HELP_CHAPTERS, helpSection, helpSlug, type HelpModule } from '../lib/help';
import { PageLoading } from '../components/StateScreens';

interface HelpApi {
  openHelp: (module: HelpModule) => void;
}

const HelpContext = createContext<HelpApi>({ openHelp: () => undefined });
export const useHelp = () => useContext(HelpContext);

function textOf(children: ReactNode): string {
  if (typeof children === 'string' || typeof children === 'number') return String(children);
  if (Array.isArray(children)) return children.map(textOf).join('');
  if (children && typeof children === 'object' && 'props' in children) {
    return textOf((children as { props: { children?: ReactNode } }).props.children);
  }
  return '';
}

// Headings carry their slug as id so the drawer can scroll to them.
const heading = (Tag: 'h2' | 'h3' | 'h4') =>
  function Heading({ children }: { children?: ReactNode }) {
    return <Tag id={helpSlug(textOf(children))}>{children}</Tag>;
  };
const components: Components = { h2: heading('h2'), h3: heading('h3'), h4: heading('h4') };

export function HelpProvider({ children }: { children: ReactNode }) {
  const [module, setModule] = useState<HelpModule | null>(null);
  const [section, setSection] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const body = useRef<HTMLDivElement>(null);

  const openHelp = useCallback((m: HelpModule) => {
    setModule(m);
    setSection(null);
    setFailed(false);
    fetchHelp().then(
      (text) => {
        const s = helpSection(text, HELP_CHAPTERS[m]);
        if (s === null) setFailed(true);
        else setSection(s);
      },
      () => setFailed(true),
    );
  }, []);

  useEffect(() => {
    if (!module || section === null) return;
    const id = helpSlug(HELP_CHAPTERS[module]);
    requestAnimationFrame(() => document.getElementById(id)?.scrollIntoView({ block: 'start' }));
  }, [module, section]);

  return (
    <HelpContext.Provider value={{ openHelp }}>
      {children}
      <Drawer anchor="right" open={!!module} onClose={() => setModule(null)}
        slotProps={{ paper: { sx: { width: 520, maxWidth: '100vw' }, 'aria-label': 'Help' } as object }}>
        <Box sx={{ display: 'flex', alignItems: 'center', px: 2, py: 1, borderBottom: 1, borderColor: 'divider' }}>
          <Typography variant="h6" component="h2" sx={{ flex: 1 }}>Help</Typography>
          <IconButton aria-label="Close help" onClick={() => setModule(null)}><CloseIcon /></IconButton>
        </Box>
        <Box ref={body} sx={{ px: 3, pb: 3, overflowY: 'auto', '& img': { maxWidth: '100%' }, '& pre': { overflowX: 'auto' } }}
          data-testid="help-body">
          {failed && <Alert severity="error" sx={{ mt: 2 }}>Failed to load help documentation.</Alert>}
          {!failed && section === null && <PageLoading />}
          {section !== null && <Markdown components={components}>{section}</Markdown>}
        </Box>
      </Drawer>
    </HelpContext.Provider>
  );
}

// The chapter for a client path, or null where the guide has none.
export function helpModuleFor(path: string): HelpModule | null {
  const rules: [RegExp, HelpModule][] = [
    [/^\/(connections|databases|shell|webtasks)(\/|$)/, 'connections'],
    [/^\/actions(\/|$)/, 'actions'],
    [/^\/(jobs|runs)(\/|$)/, 'jobs'],
    [/^\/agents(\/|$)/, 'agents'],
    [/^\/settings\/updates/, 'updates'],
    [/^\/(activity|settings\/branding)/, 'activity'],
    [/^\/(notifications|settings\/(email|sms|alerts|webhooks))/, 'notifications'],
    [/^\/(bug-report|feature-request|settings\/(bug-reports|feature-requests))/, 'feedback'],
  ];
  return rules.find(([re]) => re.test(path))?.[1] ?? null;
}
