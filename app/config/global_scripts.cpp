// The two scripts the shell injects at document start into every page: the
// shell's script interface (window.qvl) and the self-updater's, which adds
// window.qvl.updater when the shell's object exists.
#include <string_view>

namespace qvl::config {

// Sets up window.qvl once, over the webkit message handler named qvl. invoke posts {id, cmd, args}
// as JSON and keeps the promise callbacks by id until the native side calls __qvlBridge.answer.
// listen registers a handler id, asks the host to forward the event to it, and returns an unlisten
// function. deliver and deliverAll pass payloads to registered handlers and log handler
// exceptions. Call ids and handler ids share one counter. If the channel is missing, postMessage
// throws, and the call is rejected and dropped.
std::string_view shell_global_script() {
    return R"JS((() => {
  if (window.qvl) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvl;
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;

  function invoke(name, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify({ id, cmd: String(name), args: args === undefined ? {} : args }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  async function listen(event, handler) {
    const handlerId = nextId++;
    handlers.set(handlerId, handler);
    try {
      await invoke('plugin:event|listen', { event: String(event), handler: handlerId });
    } catch (error) {
      handlers.delete(handlerId);
      throw error;
    }
    return () => {
      handlers.delete(handlerId);
      return invoke('plugin:event|unlisten', { event: String(event), eventId: handlerId });
    };
  }

  function answer(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  }

  function deliver(handlerIds, payload) {
    for (let i = 0; i < handlerIds.length; i++) {
      const handler = handlers.get(handlerIds[i]);
      if (handler) {
        try { handler(payload); } catch (error) { console.error(error); }
      }
    }
  }

  // Events queued together arrive as one JSON text: [[handlerIds, payload], ...].
  function deliverAll(text) {
    const events = JSON.parse(text);
    for (let i = 0; i < events.length; i++) deliver(events[i][0], events[i][1]);
  }

  Object.defineProperty(window, '__qvlBridge', {
    value: Object.freeze({ answer, deliver, deliverAll }),
    writable: false, configurable: false, enumerable: false,
  });
  const qvl = {};
  Object.defineProperty(qvl, 'invoke', { value: invoke, enumerable: true });
  Object.defineProperty(qvl, 'listen', { value: listen, enumerable: true });
  Object.defineProperty(window, 'qvl', { value: qvl, enumerable: true });
})();
)JS";
}

// Adds window.qvl.updater only when window.qvl exists and has no updater yet. Each of its four
// functions forwards to invoke with "plugin:updater|" plus the command, and with {} when no args
// are given. For example, downloadAndInstall() calls "plugin:updater|download_and_install".
std::string_view updater_global_script() {
    return R"JS((() => {
  if (!window.qvl || window.qvl.updater) return;
  const call = (command) => (args) => window.qvl.invoke('plugin:updater|' + command, args || {});
  Object.defineProperty(window.qvl, 'updater', {
    value: Object.freeze({
      check: call('check'),
      download: call('download'),
      install: call('install'),
      downloadAndInstall: call('download_and_install'),
    }),
    enumerable: true,
  });
})();
)JS";
}

}  // namespace qvl::config
