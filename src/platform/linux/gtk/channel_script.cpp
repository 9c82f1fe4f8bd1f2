#include <nlohmann/json.hpp>

#include "platform/linux/gtk/page_channel.hpp"

namespace pv::gtk {

// The page's side of the channel, placed into every page before its own scripts. It exposes one
// frozen object, window.__PIMVORRA__:
//   invoke(command, args)  -> Promise of the result; rejected with the error text
//   operation(key, args)   -> the same for a framework operation ("plugin:window|hide")
//   listen(event, handler) -> Promise of an unlisten function (itself returning a Promise)
//   emit(event, payload), emitTo(label, event, payload) -> Promise
//   label                  -> the window's label ("main", "overlay")
//   deliver(text)          -> used by the native side only: the JSON text of the answers and
//                             events, in order (an answer's long list of like objects as a table
//                             of its keys and rows, which the page makes into the objects again)
//   deliverPart(text)      -> the same, for the first parts of a large batch; deliver passes the
//                             last part and takes the whole batch in
std::string_view channel_script() {
  static constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.__PIMVORRA__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pimvorra;
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  function send(message, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      message.id = id;
      message.args = args === undefined ? {} : args;
      try {
        handler.postMessage(JSON.stringify(message));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }
  // A long list of objects with the same keys comes as a table: the keys once and each object's
  // values in their order.
  function table(keys, rows) {
    var out = [];
    for (var i = 0; i < rows.length; i++) {
      var row = rows[i], o = {};
      for (var j = 0; j < keys.length; j++) o[keys[j]] = row[j];
      out.push(o);
    }
    return out;
  }
  var parts = [];
  function deliverPart(text) {
    parts.push(text);
  }
  function deliver(text) {
    if (parts.length > 0) {
      parts.push(text);
      text = parts.join("");
      parts = [];
    }
    var batch = JSON.parse(text);
    for (var i = 0; i < batch.length; i++) {
      var m = batch[i];
      if (m.t === "a") {
        var p = pending.get(m.id);
        if (!p) continue;
        pending.delete(m.id);
        if (!m.ok) p.reject(m.e); else p.resolve(m.k ? table(m.k, m.r) : m.v);
      } else if (m.t === "e") {
        var set = listeners.get(m.event);
        if (!set) continue;
        Array.from(set).forEach(function (h) {
          try { h(m.payload); } catch (e) { setTimeout(function () { throw e; }); }
        });
      }
    }
  }
  function listen(event, fn) {
    var set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    var entry = function (payload) { fn(payload); };
    set.add(entry);
    return Promise.resolve(function () {
      set.delete(entry);
      return Promise.resolve();
    });
  }
  Object.defineProperty(window, "__PIMVORRA__", {
    value: Object.freeze({
      label: window.__PIMVORRA_WINDOW__ || "",
      invoke: function (command, args) { return send({ cmd: String(command) }, args); },
      operation: function (key, args) { return send({ op: String(key) }, args); },
      listen: listen,
      emit: function (event, payload) {
        return send({ op: "plugin:event|emit" }, { event: event, payload: payload === undefined ? null : payload });
      },
      emitTo: function (label, event, payload) {
        return send({ op: "plugin:event|emit_to" }, { target: label, event: event, payload: payload === undefined ? null : payload });
      },
      deliver: deliver,
      deliverPart: deliverPart
    }),
    writable: false,
    configurable: false
  });
})();
)JS";
  return kScript;
}

std::string window_label_script(std::string_view label) {
  return "Object.defineProperty(window,\"__PIMVORRA_WINDOW__\",{value:" +
         nlohmann::json(std::string(label)).dump() + "});";
}

}  // namespace pv::gtk
