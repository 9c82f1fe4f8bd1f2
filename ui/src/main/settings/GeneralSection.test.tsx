import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../../test/bridgeDouble';
import { defaultSettings, useSettingsStore } from '../../stores/settingsStore';
import { checkForUpdate, installUpdate } from '../update';
import { GeneralSection } from './GeneralSection';

vi.mock('../update', () => ({ checkForUpdate: vi.fn(), installUpdate: vi.fn() }));
const check = vi.mocked(checkForUpdate);
const install = vi.mocked(installUpdate);

beforeEach(() => {
  installBridge('main');
  useSettingsStore.setState({ settings: { ...defaultSettings }, loaded: true, loading: false });
  vi.useFakeTimers();
  check.mockReset();
  install.mockReset();
});
afterEach(() => {
  vi.useRealTimers();
});

const row = () => screen.getByText('Software updates').parentElement!.parentElement!;
const press = (name: string) =>
  act(async () => {
    fireEvent.click(screen.getByRole('button', { name }));
  });
const wait = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

describe('GeneralSection update row', () => {
  it.each([
    ['finds nothing', () => check.mockResolvedValueOnce(null), "You're up to date"],
    ['fails', () => check.mockRejectedValueOnce('offline'), 'Check failed'],
  ])('a check that %s shows so for 3 s, then the idle row', async (_name, answer, shown) => {
    render(<GeneralSection />);
    answer();
    await press('Check Now');
    expect(row()).toHaveTextContent(shown);
    await wait(2999);
    expect(row()).toHaveTextContent(shown);
    await wait(1);
    expect(row()).toHaveTextContent('Check for the latest version');
    expect(screen.getByRole('button', { name: 'Check Now' })).toBeEnabled();
  });

  it.each([
    ['offer', false, 'v1.2.0 available!', 'Update Now', true],
    ['download', true, 'Downloading… 0%', 'Check Now', false],
  ])('the timer of a failed check leaves a later %s alone', async (_name, download, shown, button, enabled) => {
    render(<GeneralSection />);
    check.mockRejectedValueOnce('offline');
    await press('Check Now');
    expect(row()).toHaveTextContent('Check failed');
    await wait(1000);
    check.mockResolvedValueOnce({ version: '1.2.0', body: null, date: null });
    await press('Check Now');
    expect(row()).toHaveTextContent('v1.2.0 available!');
    if (download) {
      install.mockImplementationOnce(() => new Promise(() => {}));
      await press('Update Now');
    }
    await wait(5000); // well past the failed check's 3 s
    expect(row()).toHaveTextContent(shown);
    const only = screen.getByRole('button', { name: button });
    if (enabled) expect(only).toBeEnabled();
    else expect(only).toBeDisabled();
  });

  it('a failed download shows "Check failed" for 3 s, even after an earlier failed check', async () => {
    render(<GeneralSection />);
    check.mockRejectedValueOnce('offline');
    await press('Check Now');
    await wait(2000);
    check.mockResolvedValueOnce({ version: '1.2.0', body: null, date: null });
    await press('Check Now');
    install.mockRejectedValueOnce('signature mismatch');
    await press('Update Now');
    expect(row()).toHaveTextContent('Check failed');
    await wait(1500); // the first check's timer would have fired here
    expect(row()).toHaveTextContent('Check failed');
    await wait(1500);
    expect(row()).toHaveTextContent('Check for the latest version');
  });
});

describe('GeneralSection log files', () => {
  it('Open Logs shows the log folder, sent to the opener as a list of one path', async () => {
    const bridge = installBridge('main');
    bridge.on('get_log_path', () => '/home/u/.local/state/com.pimvorra.app/logs');
    render(<GeneralSection />);
    await press('Open Logs');
    expect(bridge.callsOf('plugin:opener|reveal_item_in_dir')).toEqual([
      { paths: ['/home/u/.local/state/com.pimvorra.app/logs'] },
    ]);
    expect(screen.getByText('/home/u/.local/state/com.pimvorra.app/logs')).toBeInTheDocument();
  });
});
