import { useEffect, useRef, useState } from 'react';
import { commands } from '../../bridge';
import { HotkeyRecorder, HOTKEY_HINT_IDLE, HOTKEY_HINT_RECORDING, rejectionText } from '../../lib/hotkey';
import { followHotkeyStatus, useHotkeyStatusStore, useNoHotkeyNotice } from '../../stores/hotkeyStatus';
import { useSettingsStore } from '../../stores/settingsStore';
import { FieldLabel, SectionCard, SwitchRow } from './parts';

// 'saved': the change went through and the hotkey is stored, but nothing took effect: the desktop's
// own configuration is still to bind it (the notice shows how).
type ApplyStatus = 'idle' | 'saving' | 'success' | 'saved' | 'error';

const ignore = () => {};

export function OverlaySection() {
  const settings = useSettingsStore((s) => s.settings);
  const update = useSettingsStore((s) => s.update);
  const [hotkey, setHotkey] = useState(() => useSettingsStore.getState().settings.hotkey);
  const [status, setStatus] = useState<ApplyStatus>('idle');
  const [applyError, setApplyError] = useState('');
  const [recording, setRecording] = useState(false);
  const [width, setWidth] = useState(() => useSettingsStore.getState().settings.overlay_width);
  const dragging = useRef(false);
  const frame = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const noHotkey = useNoHotkeyNotice('settings');
  // While none is registered, the stored hotkey is not in force either, so it can be applied again
  // (once the other program has let it go, for instance).
  const inForce = (text: string) => text === settings.hotkey && !noHotkey;

  useEffect(() => void followHotkeyStatus(), []);

  useEffect(
    () => () => {
      clearTimeout(timer.current);
      cancelAnimationFrame(frame.current);
    },
    [],
  );

  // Every key press goes to the recorder first while it runs: nothing else in the page sees it.
  useEffect(() => {
    if (!recording) return;
    const recorder = new HotkeyRecorder();
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      const text = recorder.keyDown(e);
      if (text) {
        setHotkey(text);
        setRecording(false);
      }
    };
    const onKeyUp = (e: KeyboardEvent) => recorder.keyUp(e);
    const onBlur = () => recorder.reset();
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('keyup', onKeyUp, true);
    window.addEventListener('blur', onBlur);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('keyup', onKeyUp, true);
      window.removeEventListener('blur', onBlur);
    };
  }, [recording]);

  useEffect(() => {
    if (!dragging.current) setWidth(settings.overlay_width);
  }, [settings.overlay_width]);

  // A key set in the desktop's own settings is stored by the native side: the field shows it.
  // (After an Apply the stored text is the field's, trimmed: the text as typed stays.)
  useEffect(() => {
    setHotkey((typed) => (typed.trim() === settings.hotkey ? typed : settings.hotkey));
  }, [settings.hotkey]);

  const apply = async () => {
    const text = hotkey.trim();
    if (!text || inForce(text)) return;
    setStatus('saving');
    setApplyError('');
    clearTimeout(timer.current);
    try {
      await commands.changeHotkey(text);
    } catch (err) {
      setApplyError(rejectionText(err, 'Invalid hotkey'));
      setStatus('error');
      setHotkey(useSettingsStore.getState().settings.hotkey);
      timer.current = setTimeout(() => setStatus('idle'), 3000);
      return;
    }
    void update({ hotkey: text });
    // Where the desktop's own configuration binds the key, a change registers nothing.
    setStatus(useHotkeyStatusStore.getState().status?.how === 'command' ? 'saved' : 'success');
    timer.current = setTimeout(() => setStatus('idle'), 2000);
  };

  const onSlide = (value: number) => {
    setWidth(value);
    cancelAnimationFrame(frame.current);
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      commands.resizeOverlay(value, false).catch(ignore);
    });
  };

  const onRelease = () => {
    if (!dragging.current) return;
    dragging.current = false;
    void update({ overlay_width: width });
    commands.resizeOverlay(width, true).catch(ignore);
    setTimeout(() => commands.endOverlayPreview().catch(ignore), 300);
  };

  const applyDisabled = status === 'saving' || inForce(hotkey.trim()) || recording;
  return (
    <SectionCard>
      <div>
        <div className="mb-1.5">
          <FieldLabel htmlFor="hotkey">Activation Hotkey</FieldLabel>
        </div>
        <div className="flex gap-2">
          <input
            id="hotkey"
            type="text"
            readOnly={recording}
            value={recording ? 'Press a key combination...' : hotkey}
            onChange={(e) => setHotkey(e.target.value)}
            placeholder="Alt+Space"
            className={
              'min-w-0 flex-1 rounded-lg border px-3 py-2 text-sm text-text-primary outline-none transition-colors ' +
              (recording ? 'animate-[pulse_2s_ease-in-out_infinite] border-border-focus bg-accent-muted' : 'border-border bg-bg focus:border-border-focus')
            }
          />
          <button
            type="button"
            onClick={() => setRecording((r) => !r)}
            className={
              'rounded-lg border border-border px-3 text-[11px] text-text-secondary transition-colors hover:bg-surface-hover ' +
              (recording ? 'bg-accent-muted' : '')
            }
          >
            {recording ? 'Cancel' : 'Record'}
          </button>
          <button
            type="button"
            disabled={applyDisabled}
            onClick={() => void apply()}
            className="rounded-lg bg-accent px-3 text-[11px] font-medium text-on-accent transition-colors hover:bg-accent-hover disabled:cursor-not-allowed disabled:opacity-30"
          >
            {status === 'saving' ? 'Applying...' : status === 'success' ? 'Applied!' : status === 'saved' ? 'Saved' : 'Apply'}
          </button>
        </div>
        {noHotkey && (
          <p className="mt-1.5 text-[10px] text-warning" data-view="no-hotkey">
            {noHotkey}
          </p>
        )}
        {status === 'success' && <p className="mt-1.5 text-[10px] text-success">Hotkey changed — takes effect immediately</p>}
        {status === 'saved' && <p className="mt-1.5 text-[10px] text-text-secondary">Hotkey saved — it takes effect once it is bound as shown above</p>}
        {status === 'error' && (
          <p role="alert" className="mt-1.5 text-[10px] text-error">
            {applyError}
          </p>
        )}
        <p className="mt-1.5 text-[10px] text-text-muted">{recording ? HOTKEY_HINT_RECORDING : HOTKEY_HINT_IDLE}</p>
      </div>
      <SwitchRow
        label="Clear chat on Escape"
        description="When off, the conversation is preserved"
        on={settings.escape_clears_chat}
        onToggle={() => void update({ escape_clears_chat: !settings.escape_clears_chat })}
      />
      <SwitchRow
        label="Pin overlay"
        description="Keep overlay visible even when clicking outside"
        on={settings.overlay_pinned}
        onToggle={() => void update({ overlay_pinned: !settings.overlay_pinned })}
      />
      <div>
        <div className="flex items-center justify-between">
          <FieldLabel htmlFor="overlay-width">Overlay Width</FieldLabel>
          <span className="rounded-md bg-surface-active px-1.5 py-0.5 text-[11px] text-text-secondary tabular-nums">{width}px</span>
        </div>
        <input
          id="overlay-width"
          type="range"
          min={500}
          max={900}
          step={10}
          value={width}
          onPointerDown={() => {
            dragging.current = true;
            commands.showOverlayPreview().catch(ignore);
          }}
          onChange={(e) => onSlide(Math.round(Number(e.target.value)))}
          onPointerUp={onRelease}
          onLostPointerCapture={onRelease}
          className="mt-2 w-full accent-accent"
        />
      </div>
    </SectionCard>
  );
}
