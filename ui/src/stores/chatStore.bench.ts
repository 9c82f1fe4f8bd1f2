// The chat store under a flood of tool steps: one prompt whose agent reports N tool calls, each
// "running" then "done" as the native side sends them, applied to the store (a subscriber reads the
// steps as the views do). Either all events come in one delivery, or each in a delivery of its
// own (a task of its own, as the program's channel hands over one script per main-loop pass when
// it is not busy: the store's microtasks and timers run in between). Run with
//   cd ui && npx vitest bench --run src/stores/chatStore.bench.ts
// Figures in docs/performance.md; nothing here is part of the test suite.
import { bench, describe } from 'vitest';
import { flush, installBridge } from '../test/bridgeDouble';
import { useChatStore } from './chatStore';

// (The bench runs in node, whose setImmediate queues a task behind the pending timers.)
declare const setImmediate: (run: () => void) => void;
// The next task: what a delivery of its own is to the page.
const nextTask = () => new Promise<void>((resolve) => setImmediate(resolve));

async function flood(calls: number, deliveryPerEvent: boolean) {
  const bridge = installBridge();
  let answer!: () => void;
  bridge.on('send_prompt', () => new Promise((resolve) => (answer = () => resolve(null))));
  useChatStore.getState().clear();
  let seen = 0;
  const unsubscribe = useChatStore.subscribe((s) => (seen = s.toolSteps.length));
  const done = useChatStore.getState().send('go', 'anthropic', 'claude');
  await flush();
  const conversation_id = useChatStore.getState().conversationId;
  for (let i = 0; i < calls; i++) {
    bridge.emit('agent:tool', { conversation_id, tool_name: 'get_system_info', status: 'running' });
    if (deliveryPerEvent) await nextTask();
    bridge.emit('agent:tool', { conversation_id, tool_name: 'get_system_info', status: 'done' });
    if (deliveryPerEvent) await nextTask();
  }
  await nextTask();
  const steps = useChatStore.getState().toolSteps;
  if (steps.length !== calls || steps.some((s) => s.status !== 'done') || seen !== calls)
    throw new Error(`${steps.length} steps of ${calls}`);
  answer();
  await done;
  unsubscribe();
}

const options = { iterations: 3, time: 0, warmupIterations: 1, warmupTime: 0 };
for (const deliveryPerEvent of [false, true]) {
  describe(deliveryPerEvent ? 'one delivery per event' : 'all events in one delivery', () => {
    for (const calls of [2000, 6000, 20000])
      bench(`${calls} tool calls`, () => flood(calls, deliveryPerEvent), options);
  });
}
