// The test page: it calls nothing by itself. It records every event it receives so the desktop
// tests, which drive it through their control channel, can read them back.
const channel = window.__PIMVORRA__;
const received = [];
window.pvTest = {
  label: channel ? channel.label : "",
  received,
  invoke: (command, args) => channel.invoke(command, args ?? {}),
  operation: (key, args) => channel.operation(key, args ?? {}),
  ready: true,
};
if (channel) {
  for (const name of ["overlay:hotkey-show", "settings:changed", "log://log", "test:ping",
                      "chat:chunk", "chat:done", "chat:error", "agent:tool", "agent:consent",
                      "hotkey:status"]) {
    channel.listen(name, (payload) => received.push({ event: name, payload }));
  }
}
document.getElementById("root").textContent = `test page in ${window.pvTest.label}`;
