// A stand-in for the shell's global script object, injected before the page's
// own script runs. It knows the shell's 25 command names, answers each call
// from a script the test sets, keeps every call, and pushes events on demand.
//
// An answer is one of
//   { value: <json> }   resolve with the value
//   { error: "text" }   reject with the text
//   { hold: true }      stay pending until the test releases it
// and a list of answers is used in order, its last one repeating.
(config) => {
  const COMMANDS = [
    'sign_in', 'sign_out', 'auth_status', 'cancel_sign_in', 'ensure_session', 'session_state',
    'discover', 'serial_models', 'supported_models', 'download_dives', 'upload_selected',
    'commit_bookmark', 'cached_dives', 'send_diagnostics', 'send_crash_report', 'crash_pending',
    'dismiss_crash_report', 'diagnostics', 'app_version', 'suunto_status', 'open_webapp',
    'open_suunto_connect', 'open_feedback_email', 'check_update', 'install_update',
  ];
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const fake = {
    calls: [],
    listens: [],
    pending: 0,
    answers: Object.assign({}, config.answers),
    held: {},
    handlers: {},
    set(name, answer) {
      this.answers[name] = answer;
    },
    release(name, answer) {
      const waiting = this.held[name] || [];
      const call = waiting.shift();
      if (!call) throw new Error('no held call of ' + name);
      if (answer && 'error' in answer) call.reject(answer.error);
      else call.resolve(copy(answer ? answer.value : null));
    },
    heldCount(name) {
      return (this.held[name] || []).length;
    },
    emit(event, payload) {
      for (const handler of this.handlers[event] || []) handler(copy(payload));
    },
    nextAnswer(name) {
      const script = this.answers[name];
      if (Array.isArray(script)) return script.length > 1 ? script.shift() : script[0];
      return script;
    },
  };
  window.__fake = fake;
  window.qvl = {
    invoke(name, args) {
      fake.calls.push({ name, args: copy(args) });
      if (!COMMANDS.includes(name)) return Promise.reject('Command ' + name + ' not found');
      const answer = fake.nextAnswer(name) || { value: null };
      return new Promise((resolve, reject) => {
        if (answer.hold) {
          (fake.held[name] = fake.held[name] || []).push({ resolve, reject });
          return;
        }
        fake.pending++;
        setTimeout(() => {
          fake.pending--;
          if ('error' in answer) reject(answer.error);
          else resolve(copy(answer.value));
        }, 0);
      });
    },
    listen(event, handler) {
      fake.listens.push(event);
      (fake.handlers[event] = fake.handlers[event] || []).push(handler);
      return Promise.resolve(() => {
        fake.handlers[event] = fake.handlers[event].filter((h) => h !== handler);
      });
    },
  };
}
