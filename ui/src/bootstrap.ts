// What runs before the root view mounts: console lines forwarded to the native log, native log
// records echoed into the console, and the document copy handler that strips theme colours.
import { LogLevel, listen, writeLog } from './bridge';

// Records of the desktop framework's own layers (and page records that came back) are never
// sent to the native log again: each page echoes every native record, and a copy from each would
// stand in the log beside the original. The marks are the targets in square brackets as the
// native record layout writes them: the framework (src/framework), the window and page layer
// (shell, page channel, page assets), the tray, the window-system layer, and the pages' own.
const NOT_FORWARDED = [
  '[pimvorra_lib::framework::',
  '[pimvorra_lib::page',
  '[pimvorra_lib::tray',
  '[pimvorra_gtk',
  '[webview:',
];

let forwarding = false;
// Set while a native record is being printed: it is in the log already, under its own level and
// source, so no page sends it back (a copy from each page would stand beside it, the record
// nested in a record of the page's).
let echoing = false;

type ConsoleMethod = 'log' | 'debug' | 'info' | 'warn' | 'error';

// A text as it is, anything else as its JSON text (an Error's is "{}": its fields are not its
// own enumerable ones); what has no JSON form (undefined, a function, a cycle) as its text form.
function argText(arg: unknown): string {
  if (typeof arg === 'string') return arg;
  try {
    const json = JSON.stringify(arg);
    return json === undefined ? String(arg) : json;
  } catch {
    return String(arg);
  }
}

/** Replaces console[method] by a wrapper that prints and then forwards the line once. */
export function forwardConsole(method: ConsoleMethod, level: number, target: Console = console) {
  const original = target[method].bind(target);
  target[method] = (...args: unknown[]) => {
    original(...args);
    if (forwarding || echoing) return;
    const text = args.map(argText).join(' ');
    if (NOT_FORWARDED.some((mark) => text.includes(mark))) return;
    forwarding = true;
    let sent: Promise<unknown>;
    try {
      sent = writeLog(level, text, 'page');
    } catch (e) {
      sent = Promise.reject(e);
    }
    sent.catch(() => {}).finally(() => (forwarding = false));
  };
}

export function installConsoleForwarding(target: Console = console) {
  forwardConsole('log', LogLevel.trace, target);
  forwardConsole('debug', LogLevel.debug, target);
  forwardConsole('info', LogLevel.info, target);
  forwardConsole('warn', LogLevel.warn, target);
  forwardConsole('error', LogLevel.error, target);
}

// Terminal colour and control sequences, removed before a native record is printed.
const ESCAPES = /\u001b\[[0-9;?]*[ -/]*[@-~]|\u001b[@-_]|[\u0000-\u0008\u000b-\u001f\u007f]/g;

export function stripEscapes(text: string): string {
  return text.replace(ESCAPES, '');
}

const ECHO: Record<number, ConsoleMethod> = { 1: 'log', 2: 'debug', 3: 'info', 4: 'warn', 5: 'error' };

export function attachLogEcho(): Promise<unknown> {
  return listen('log://log', (record) => {
    const method = ECHO[record.level] ?? 'log';
    echoing = true;
    try {
      console[method](stripEscapes(String(record.message ?? '')));
    } finally {
      echoing = false;
    }
  }).catch(() => {});
}

/** The document's copy handler: plain text plus HTML without inline theme colours. */
export function handleCopy(event: ClipboardEvent) {
  const selection = document.getSelection();
  if (!selection || selection.isCollapsed || selection.rangeCount === 0 || !event.clipboardData) return;
  const container = document.createElement('div');
  container.appendChild(selection.getRangeAt(0).cloneContents());
  container.querySelectorAll<HTMLElement>('*').forEach((el) => {
    // background covers background-color and the other background longhands.
    for (const name of Array.from(el.style)) {
      if (name === 'color' || name.startsWith('background')) el.style.removeProperty(name);
    }
    el.style.removeProperty('background');
    if (el.getAttribute('style') === '') el.removeAttribute('style');
  });
  event.clipboardData.setData('text/plain', selection.toString());
  event.clipboardData.setData('text/html', container.innerHTML);
  event.preventDefault();
}
