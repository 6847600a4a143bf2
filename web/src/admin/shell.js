// The console's shell: the DOM helpers every feature's view builds with, the
// toast, the busy state that disables the editor while an action runs, the
// focus that an action hands back, and the dialogs' close buttons. Features
// find their own elements; only views touch the DOM.

// Builds the shell over the page's document.
function createShell() {
  const kToastMs = 6500;
  const $ = (id) => document.getElementById(id);
  const app = $('app');
  const toastBox = $('toast');
  const tabButtons = Array.from(document.querySelectorAll('.tab[data-tab]'));
  let toastTimer = 0;
  let busy = false;

  // Controls made while an action runs start disabled like the rest.
  function ready(control) {
    control.disabled = busy;
    return control;
  }

  const shown = (node) => node.getClientRects().length > 0;

  return {
    $,
    tabButtons,
    ready,
    shown,

    line(tag, value) {
      const node = document.createElement(tag);
      node.textContent = value;
      return node;
    },

    button(label, cls, onClick) {
      const b = ready(document.createElement('button'));
      b.type = 'button';
      b.className = cls;
      b.textContent = label;
      b.addEventListener('click', onClick);
      return b;
    },

    textInput(value, maxLength, cls) {
      const input = ready(document.createElement('input'));
      input.type = 'text';
      input.maxLength = maxLength;
      input.className = cls;
      input.value = value == null ? '' : String(value);
      return input;
    },

    // Wires the dialog's [data-close] buttons; a closed dialog hands the
    // focus back to the button that opened it (which may have been
    // disabled, and so unfocused, while it opened).
    dialog(dialog, opener) {
      for (const close of dialog.querySelectorAll('[data-close]')) {
        close.addEventListener('click', () => dialog.close());
      }
      dialog.addEventListener('close', () => {
        if (!opener.disabled && shown(opener)) opener.focus();
      });
    },

    toast(message) {
      toastBox.textContent = message;
      toastBox.hidden = false;
      clearTimeout(toastTimer);
      toastTimer = setTimeout(() => { toastBox.hidden = true; }, kToastMs);
    },

    ask: (question) => window.confirm(question),
    askText: (question, value) => window.prompt(question, value),
    reloadPage: () => location.reload(),
    pageHidden: () => document.visibilityState === 'hidden',
    appHidden: () => app.hidden,
    nextFrame: () => new Promise((resolve) => requestAnimationFrame(() => resolve())),

    // Disables or re-enables every control of the editor region.
    setBusy(value) {
      busy = value;
      for (const control of app.querySelectorAll('button, input, select')) {
        control.disabled = value;
      }
    },

    // The control that has the focus, to hand back to `restoreFocus`.
    focused: () => document.activeElement,

    // Gives the focus back to `origin` when an action has left it nowhere
    // (disabling the focused control drops it to the page body); when
    // `origin` is gone or hidden, to the active tab's button.
    restoreFocus(origin) {
      const active = document.activeElement;
      if (active && active !== document.body) return;
      const tab = tabButtons.find((b) => b.classList.contains('active'));
      const target = [origin, tab].find((c) => c && c.isConnected && !c.disabled && shown(c));
      if (target) target.focus();
    },
  };
}
