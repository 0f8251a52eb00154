// The page side of the desktop bridge, injected into every page before its own scripts run.
//   window.__tarnBridge.call(method, args) -> Promise of the result (rejected with an Error whose
//     message is the service's error text);
//   window.__tarnBridge.subscribe(name, handler) -> function that removes the handler; the handler
//     gets the event's payload items as one array.
// The shell answers with reply(id, answer) and pushes events with event(name, items). A page may
// replace this object with its own as long as it keeps reply() and event().
(function () {
  'use strict';
  if (window.__tarnBridge) return;
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;

  function post(text) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (!handlers || !handlers.tarnBridge) throw new Error('bridge not available');
    handlers.tarnBridge.postMessage(text);
  }

  window.__tarnBridge = {
    call: function (method, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          post(JSON.stringify({ id: id, method: method, args: args || [] }));
        } catch (e) {
          pending.delete(id);
          reject(e);
        }
      });
    },
    reply: function (id, answer) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) {
        p.reject(new Error(String(answer.error)));
      } else {
        p.resolve(answer ? answer.result : undefined);
      }
    },
    event: function (name, items) {
      var set = listeners.get(name);
      if (!set) return;
      Array.from(set).forEach(function (fn) {
        try {
          fn(items || []);
        } catch (e) {
          console.error('event handler for ' + name + ' failed', e);
        }
      });
    },
    subscribe: function (name, fn) {
      var set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
      }
      set.add(fn);
      return function () {
        set.delete(fn);
      };
    },
  };
})();
