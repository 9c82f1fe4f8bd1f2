import { useEffect, useRef, useState } from 'react';
import { invoke, opener } from '../../bridge';
import { platformName } from '../../lib/platform';
import { updateRow, type UpdateStatus } from '../../lib/update-status';
import { useSettingsStore } from '../../stores/settingsStore';
import { checkForUpdate, installUpdate } from '../update';
import { SectionCard, SettingRow, Switch, SwitchRow } from './parts';

const toneClass = { muted: 'text-text-muted', accent: 'text-accent', success: 'text-success', error: 'text-error' };

export function GeneralSection() {
  const settings = useSettingsStore((s) => s.settings);
  const update = useSettingsStore((s) => s.update);
  const [logPath, setLogPath] = useState<string | null>(null);
  const [status, setStatus] = useState<UpdateStatus>('idle');
  const [version, setVersion] = useState<string | null>(null);
  const [percent, setPercent] = useState(0);
  // A settled check shows its outcome for 3 s. Each check or install takes the next attempt
  // number and cancels the timer of the one before, so a timer only ever takes its own outcome
  // back to idle, never a later offer or a download.
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const attempt = useRef(0);
  useEffect(() => () => clearTimeout(timer.current), []);

  const begin = (s: UpdateStatus) => {
    clearTimeout(timer.current);
    setStatus(s);
    return ++attempt.current;
  };

  const settle = (own: number, s: 'up-to-date' | 'error') => {
    if (own !== attempt.current) return;
    setStatus(s);
    timer.current = setTimeout(() => {
      if (own === attempt.current) setStatus((now) => (now === s ? 'idle' : now));
    }, 3000);
  };

  const check = async () => {
    const own = begin('checking');
    try {
      const found = await checkForUpdate();
      if (own !== attempt.current) return;
      if (found) {
        setVersion(found.version);
        setStatus('available');
      } else settle(own, 'up-to-date');
    } catch {
      settle(own, 'error');
    }
  };

  const install = async () => {
    const own = begin('downloading');
    try {
      await installUpdate((received, total) => {
        if (total > 0 && own === attempt.current) setPercent(Math.round((received / total) * 100));
      });
    } catch {
      settle(own, 'error');
    }
  };

  const openLogs = async () => {
    try {
      const path = await invoke<string>('get_log_path');
      setLogPath(path);
      await opener.revealItemInDir(path);
    } catch (err) {
      console.error('Failed to open log folder:', err);
    }
  };

  const row = updateRow(status, version, percent);
  return (
    <SectionCard>
      <SwitchRow
        label="Start on login"
        description={`Launch PimVorra when you log in to ${platformName()}`}
        on={settings.auto_start}
        onToggle={() => void update({ auto_start: !settings.auto_start })}
      />
      <SwitchRow
        label="Agent tools"
        description="Let AI read clipboard, detect active window, etc. Only OpenAI, Anthropic, Google, Grok and Mistral get the tools: Ollama, LM Studio and custom providers answer without them."
        on={settings.agent_tools_enabled}
        onToggle={() => void update({ agent_tools_enabled: !settings.agent_tools_enabled })}
      />
      {settings.agent_tools_enabled && (
        <div className="rounded-lg bg-bg/50 px-4 py-3">
          <div className="flex items-center justify-between gap-4">
            <div>
              <div className="text-xs font-medium text-text-secondary">Auto-approve actions</div>
              <div className="mt-0.5 text-[10px] text-text-muted">Skip consent dialogs for paste, clipboard write, and app launch</div>
            </div>
            <Switch
              label="Auto-approve actions"
              on={settings.auto_approve_tools}
              onToggle={() => void update({ auto_approve_tools: !settings.auto_approve_tools })}
            />
          </div>
          {settings.auto_approve_tools && (
            <p className="mt-2 text-[10px] leading-relaxed text-warning">
              The AI will perform system actions without asking. You'll still see what it did in the chat.
            </p>
          )}
        </div>
      )}
      <SettingRow label="Software updates" description={<span className={toneClass[row.tone]}>{row.description}</span>}>
        <button
          type="button"
          disabled={row.disabled}
          onClick={() => void (row.button === 'Update Now' ? install() : check())}
          className={
            'shrink-0 rounded-lg px-3 py-1.5 text-[11px] font-medium transition-colors disabled:cursor-not-allowed disabled:opacity-50 ' +
            (row.button === 'Update Now'
              ? 'bg-accent text-on-accent hover:bg-accent-hover'
              : 'border border-border text-text-secondary hover:bg-surface-hover')
          }
        >
          {row.button}
        </button>
      </SettingRow>
      <SettingRow label="Log files" description={<span className="break-all">{logPath ?? 'Open folder for troubleshooting'}</span>}>
        <button
          type="button"
          onClick={() => void openLogs()}
          className="shrink-0 rounded-lg border border-border px-3 py-1.5 text-[11px] font-medium text-text-secondary transition-colors hover:bg-surface-hover"
        >
          Open Logs
        </button>
      </SettingRow>
    </SectionCard>
  );
}
