// A double of the channel object the program injects: it records every call, answers commands
// from a table of handlers and lets a test emit native events.
import { act } from '@testing-library/react';
import type { NativeChannel } from '../bridge';

type Handler = (args: Record<string, unknown>) => unknown;

export interface BridgeDouble {
  calls: { name: string; args: Record<string, unknown> }[];
  /** Answers `name` with the handler's value (a thrown value or rejected promise rejects). */
  on(name: string, handler: Handler): void;
  /**
   * Holds the answers to `name` until the returned function gives one (a value, or with
   * `rejected` the error the call fails with); giving waits for the call, and lets the page take
   * the answer in.
   */
  hold(name: string): (answer: unknown, rejected?: boolean) => Promise<void>;
  emit(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
  callsOf(name: string): Record<string, unknown>[];
  failListen: boolean;
}

export function installBridge(label = 'overlay'): BridgeDouble {
  const handlers = new Map<string, Handler>();
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const double: BridgeDouble = {
    calls: [],
    failListen: false,
    on: (name, handler) => void handlers.set(name, handler),
    hold(name) {
      let release!: (answer: unknown) => void;
      let called!: () => void;
      const asked = new Promise<void>((resolve) => (called = resolve));
      handlers.set(name, () => {
        called();
        return new Promise((resolve) => (release = resolve));
      });
      return (answer, rejected = false) =>
        act(async () => {
          await asked;
          release(rejected ? Promise.reject(answer) : answer);
          await flush();
        });
    },
    emit(event, payload = null) {
      for (const h of Array.from(listeners.get(event) ?? [])) h(payload);
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    callsOf: (name) => double.calls.filter((c) => c.name === name).map((c) => c.args),
  };
  const call = async (name: string, args: Record<string, unknown> = {}) => {
    double.calls.push({ name, args });
    const handler = handlers.get(name);
    return handler ? handler(args) : null;
  };
  const channel: NativeChannel = {
    label,
    invoke: (command, args) => call(command, args),
    operation: (key, args) => call(key, args),
    async listen(event, handler) {
      if (double.failListen) throw 'listen refused';
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (p: unknown) => handler(p);
      set.add(entry);
      return async () => void set.delete(entry);
    },
    emit: (event, payload) => call('plugin:event|emit', { event, payload }),
  };
  Object.defineProperty(window, '__PIMVORRA__', { value: channel, configurable: true, writable: true });
  return double;
}

/** Lets pending promise callbacks run. */
export const flush = () => new Promise<void>((r) => setTimeout(r, 0));
