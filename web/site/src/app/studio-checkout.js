/*
 * KestruneStudioCheckout: the payment and delivery end of the studio on the
 * master route: the checkout dialog with its price and discount code, the
 * checkout itself (a receipt at once, or a hosted payment page and the
 * return from it) and the e-mail dialog that asks where to send the master.
 *
 * Like the results step it works on the journey's own state object
 * (studio-journey.js) and keeps its own fields on it: appliedCode,
 * quoteNumber, quoteRun, checkoutBusy, checkoutRun, emailRun, emailRequired.
 * For the return from a hosted page it also uses the journey's run and its
 * preparePreview, storeResult, renderResults, goTo, setMode, syncPanels and
 * report, and the shell's loadFile.
 *
 * The return record holds the whole track, so it never outlives its use:
 * an older record is deleted before a newer one is written, and a record
 * older than a day (longer than a hosted checkout stays open) is deleted
 * whenever the site loads.
 */
(function (root) {
  'use strict';

  var RETURN_KEY = 'checkout-return';
  var RETURN_MAX_AGE_MS = 24 * 60 * 60 * 1000;
  var EMAIL_CLOSE_MS = 1600;
  // The demo service's half-price test code, offered as the field's example.
  var DEMO_HALF_CODE = 'TESTHALF';

  function esc(text) {
    return String(text === null || text === undefined ? '' : text)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function str(v) { return v === null || v === undefined ? '' : String(v); }

  function say(key, fallback) {
    var c = root.KestruneCopy;
    var s = c && c.STRINGS ? c.STRINGS[key] : null;
    return typeof s === 'string' && s ? s : fallback;
  }

  function byId(id) { return document.getElementById(id); }

  function setText(id, text) {
    var el = typeof id === 'string' ? byId(id) : id;
    if (el && el.textContent !== text) el.textContent = text;
  }

  function isAbort(err) { return !!err && err.name === 'AbortError'; }

  function messageOf(err, fallback) {
    return err && typeof err.message === 'string' && err.message ? err.message : fallback;
  }

  function fn(journey, name) {
    if (journey && typeof journey[name] === 'function') return journey[name].bind(journey);
    var o = journey && journey.options;
    if (o && typeof o[name] === 'function') return o[name];
    return null;
  }

  function call(journey, name) {
    var f = fn(journey, name);
    if (!f) return undefined;
    return f.apply(null, Array.prototype.slice.call(arguments, 2));
  }

  function report(journey, err) {
    if (isAbort(err)) return;
    var f = fn(journey, 'report');
    if (f) f(err);
    else if (root.console) console.error(err);
  }

  function serviceOf(journey) { return (journey && journey.service) || root.KestruneService || null; }
  function sessionOf(journey) { return (journey && journey.session) || root.KestruneSession || null; }
  function filesOf() { return root.KestruneFiles || null; }
  function isDemo(journey) {
    if (journey && typeof journey.demo === 'boolean') return journey.demo;
    var s = serviceOf(journey);
    return !!s && s.mode === 'demo';
  }

  function listen(journey, el, type, handler) {
    if (!el) return;
    var signal = journey && journey.signal;
    if (signal && typeof signal.aborted === 'boolean') el.addEventListener(type, handler, { signal: signal });
    else el.addEventListener(type, handler);
  }

  function state(journey) {
    if (journey.quoteNumber === undefined) journey.quoteNumber = 0;
    if (journey.appliedCode === undefined) journey.appliedCode = '';
    return journey;
  }

  // ------------------------------------------------------------ money

  function money(amount, currency) {
    var cur = str(currency) || 'USD';
    var n = Number(amount);
    if (!isFinite(n)) n = 0;
    try {
      return new Intl.NumberFormat('en-US', { style: 'currency', currency: cur }).format(n);
    } catch (e) {
      return '$' + n.toFixed(2);
    }
  }

  // ------------------------------------------------------------ markup

  function dialogsMarkup(journey) {
    var demo = isDemo(journey);
    return '<dialog id="checkout-dialog" class="checkout-dialog" aria-labelledby="checkout-title">' +
      '<button id="close-checkout" class="dialog-close icon-button" type="button" aria-label="Close checkout">\u00d7</button>' +
      '<span class="demo-chip">' + (demo ? 'TEST CHECKOUT' : 'SECURE CHECKOUT') + '</span>' +
      '<h2 id="checkout-title">Your next release.</h2>' +
      '<p id="checkout-track" class="checkout-track"></p>' +
      '<p class="checkout-total checkout-line"><span>WAV export</span><b id="checkout-price">' + (demo ? '$9.00' : '\u2026') + '</b></p>' +
      '<details class="code-disclosure"><summary>' + (demo ? 'Have a test discount code?' : 'Have a discount code?') + '</summary>' +
      '<div class="discount"><input id="discount-code" type="text" aria-label="Discount code" autocomplete="off" autocapitalize="characters" ' +
      'spellcheck="false" maxlength="64" placeholder="' + esc(demo ? DEMO_HALF_CODE : 'Code') + '">' +
      '<button id="apply-code" class="button small" type="button">Apply</button></div>' +
      '<p id="discount-status" class="discount-status" role="status"></p></details>' +
      '<p class="checkout-note">' + (demo
        ? 'No card needed. You will not be charged.<br>The demo WAV contains your original, unprocessed audio.'
        : 'Secure payment. Your full-quality WAV and a download link by email, ready right after.') + '</p>' +
      '<button id="confirm-checkout" class="button primary" type="button">' + (demo ? 'Complete test checkout \u2197' : 'Complete checkout \u2197') + '</button>' +
      '<p id="checkout-error" class="checkout-error" role="alert"></p></dialog>' +
      '<dialog id="email-dialog" class="checkout-dialog email-dialog" aria-labelledby="email-title" closedby="none">' +
      '<button id="close-email" class="dialog-close icon-button" type="button" aria-label="Close" hidden>\u00d7</button>' +
      '<span class="demo-chip">' + (demo ? 'TEST MODE' : 'YOUR MASTER') + '</span>' +
      '<h2 id="email-title">Payment complete.</h2>' +
      '<p id="email-lead" class="email-lead">' + esc(emailLead()) + '</p>' +
      '<label class="contact-field"><span>Email</span><input id="email-address" type="email" autocomplete="email" inputmode="email" ' +
      'maxlength="160" placeholder="you@example.com"></label>' +
      '<div class="email-actions"><button id="email-send" class="button primary" type="button">' + esc(say('emailMaster', 'Email my master')) + '</button></div>' +
      '<p id="email-status" class="email-status" role="status"></p></dialog>';
  }

  function emailLead() {
    return say('paymentComplete', 'Payment complete. Enter your email to receive your mastered track and secure download link.')
      .replace(/^Payment complete\.\s*/, '');
  }

  // ------------------------------------------------------------ quote

  function confirmLabel(journey, free) {
    if (free) return say('continueFree', 'Continue, free');
    return isDemo(journey) ? 'Complete test checkout \u2197' : 'Complete checkout \u2197';
  }

  function showPrice(journey, amount, currency, free) {
    setText('checkout-price', money(amount, currency));
    var confirm = byId('confirm-checkout');
    if (confirm && !journey.checkoutBusy) setText(confirm, confirmLabel(journey, free));
  }

  async function refreshQuote(journey) {
    state(journey);
    var result = journey.current;
    var service = serviceOf(journey);
    if (!result || !service || typeof service.quote !== 'function') {
      showPrice(journey, 9, 'USD', false);
      return null;
    }
    var number = ++journey.quoteNumber;
    if (journey.quoteRun) journey.quoteRun.abort();
    var run = new AbortController();
    journey.quoteRun = run;
    try {
      var quote = await service.quote({ resultId: result.id, discountCode: journey.appliedCode, signal: run.signal });
      if (journey.disposed || number !== journey.quoteNumber) return null;
      quote = quote || {};
      showPrice(journey, quote.free ? 0 : quote.amount, quote.currency, !!quote.free);
      return quote;
    } catch (err) {
      if (isAbort(err) || journey.disposed || number !== journey.quoteNumber) return null;
      throw err;
    } finally {
      if (journey.quoteRun === run) journey.quoteRun = null;
    }
  }

  async function applyCode(journey) {
    state(journey);
    var input = byId('discount-code');
    var code = str(input ? input.value : '').trim().toUpperCase();
    if (!code) {
      journey.appliedCode = '';
      setText('discount-status', say('enterCode', 'Enter a discount code.'));
      refreshQuote(journey).catch(function () {});
      return;
    }
    setText('discount-status', say('applyingCode', 'Applying code\u2026'));
    journey.appliedCode = code;
    try {
      var quote = await refreshQuote(journey);
      if (!quote) return;
      var label = str(quote.label);
      if (!label) {
        label = quote.free ? 'Free code applied \u00b7 ' + money(0, quote.currency) : 'Code applied \u00b7 ' + money(quote.amount, quote.currency);
      }
      setText('discount-status', label);
    } catch (err) {
      if (journey.disposed) return;
      journey.appliedCode = '';
      setText('discount-status', messageOf(err, say('invalidCode', 'Invalid discount code.')));
      refreshQuote(journey).catch(function () {});
    }
  }

  // ------------------------------------------------------------ checkout

  function showModal(dialog) {
    if (!dialog || dialog.open) return;
    if (typeof dialog.showModal === 'function') dialog.showModal();
    else dialog.setAttribute('open', '');
  }

  function closeDialog(dialog) {
    if (!dialog || !dialog.open) return;
    if (typeof dialog.close === 'function') dialog.close();
    else dialog.removeAttribute('open');
  }

  function open(journey) {
    state(journey);
    var result = journey.current;
    if (!result || isPaid(journey)) return;
    setText('checkout-track', str(result.name));
    setText('checkout-error', '');
    showModal(byId('checkout-dialog'));
    refreshQuote(journey).catch(function (err) {
      if (journey.disposed) return;
      setText('checkout-error', messageOf(err, say('checkoutFailed', 'Could not start checkout. Please try again.')));
    });
  }

  function abortCheckout(journey) {
    if (journey.checkoutRun) journey.checkoutRun.abort();
  }

  function closeCheckout(journey) {
    abortCheckout(journey);
    closeDialog(byId('checkout-dialog'));
  }

  function isPaid(journey) {
    var session = sessionOf(journey);
    var receipt = session ? session.receipt : null;
    return !!(receipt && journey.current && receipt.resultId === journey.current.id);
  }

  function copyOf(value) {
    var out = {};
    if (value && typeof value === 'object') Object.keys(value).forEach(function (k) { out[k] = value[k]; });
    return out;
  }

  // The hosted page's address comes from the service: only a web address is
  // followed, never a script or data address.
  function webAddress(value) {
    try {
      var url = new URL(str(value), root.location.href);
      return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : null;
    } catch (e) {
      return null;
    }
  }

  async function writeReturnRecord(journey, result) {
    var files = filesOf();
    if (!files) throw new Error('No storage');
    var session = sessionOf(journey);
    var kept = copyOf(result);
    kept.audio = null;
    var record = {
      kind: journey.page === 'analyze' ? 'analyze' : 'master',
      resultId: result.id,
      result: kept,
      file: session ? session.file : null,
      settings: copyOf(session ? session.settings : null),
      code: journey.appliedCode || '',
      at: Date.now()
    };
    // The old record goes first: a write that fails for want of room must
    // not leave the previous track behind.
    await files.unstash(RETURN_KEY, { remove: true }).catch(function () {});
    await files.stash(RETURN_KEY, record);
  }

  async function confirm(journey) {
    state(journey);
    var result = journey.current;
    if (journey.checkoutBusy || !result) return;
    var service = serviceOf(journey);
    var button = byId('confirm-checkout');
    journey.checkoutBusy = true;
    if (button) button.disabled = true;
    var run = new AbortController();
    journey.checkoutRun = run;
    var session = sessionOf(journey);
    try {
      if (!service || typeof service.checkout !== 'function') throw new Error(say('checkoutFailed', 'Could not start checkout. Please try again.'));
      var answer = await service.checkout({ resultId: result.id, discountCode: journey.appliedCode || '', signal: run.signal });
      if (journey.disposed || run.signal.aborted || journey.current !== result ||
          (session && result.sourceRevision !== undefined && result.sourceRevision !== session.revision)) return;
      answer = answer || {};
      if (answer.redirect) {
        var address = webAddress(answer.redirect);
        if (!address) throw new Error(say('checkoutFailed', 'Could not start checkout. Please try again.'));
        setText('checkout-error', '');
        if (button) setText(button, say('redirecting', 'Redirecting to checkout\u2026'));
        try {
          await writeReturnRecord(journey, result);
        } catch (storeErr) {
          report(journey, storeErr);
        }
        if (journey.disposed || run.signal.aborted) return;
        root.location.assign(address);
        return;
      }
      if (session) session.receipt = answer;
      closeDialog(byId('checkout-dialog'));
      renderResults(journey);
      setText('export-status', say('exportReady', 'Payment complete. Enter your email to receive your download link.'));
      openEmail(journey, { required: true });
    } catch (err) {
      if (!isAbort(err) && !journey.disposed) setText('checkout-error', messageOf(err, say('checkoutFailed', 'Could not start checkout. Please try again.')));
    } finally {
      if (journey.checkoutRun === run) journey.checkoutRun = null;
      journey.checkoutBusy = false;
      if (button && !journey.disposed) button.disabled = false;
    }
  }

  function renderResults(journey) {
    var results = root.KestruneStudioResults;
    if (typeof journey.renderResults === 'function') journey.renderResults();
    else if (results) results.render(journey);
  }

  // ------------------------------------------------------------ e-mail

  // The dialog holds the person only until an address was accepted or a send
  // failed; after a failure they may leave and come back from the export card.
  function setRequired(journey, required) {
    journey.emailRequired = !!required;
    var dialog = byId('email-dialog');
    if (!dialog) return;
    dialog.setAttribute('closedby', required ? 'none' : 'closerequest');
    var close = byId('close-email');
    if (close) close.hidden = !!required;
  }

  function openEmail(journey, options) {
    var dialog = byId('email-dialog');
    if (!dialog) return;
    setRequired(journey, !(options && options.required === false));
    setText('email-status', '');
    var send = byId('email-send');
    var field = byId('email-address');
    if (send) send.disabled = false;
    if (field) field.disabled = false;
    var session = sessionOf(journey);
    var receipt = session ? session.receipt : null;
    if (field && receipt && str(receipt.email) && !field.value) field.value = str(receipt.email);
    showModal(dialog);
  }

  async function sendEmail(journey) {
    var result = journey.current;
    if (!result || journey.emailRun) return;
    var field = byId('email-address');
    var send = byId('email-send');
    var address = str(field ? field.value : '').trim();
    if (!address || (field && typeof field.checkValidity === 'function' && !field.checkValidity())) {
      setText('email-status', say('emailInvalid', 'Enter a valid email address.'));
      if (field) field.focus();
      return;
    }
    var run = new AbortController();
    journey.emailRun = run;
    if (send) send.disabled = true;
    setText('email-status', 'Sending\u2026');
    var service = serviceOf(journey);
    try {
      var answer = service && typeof service.email === 'function'
        ? await service.email({ resultId: result.id, email: address, signal: run.signal })
        : { sent: false, test: true, to: address };
      if (run.signal.aborted || journey.disposed) return;
      answer = answer || {};
      var to = str(answer.to) || address;
      var message = (answer.test
        ? say('emailSentTest', 'Test mode: nothing was sent. A real backend emails {to} a secure download link.')
        : say('emailSent', 'Sent to {to}. The link stays valid for 12 hours.')).split('{to}').join(to);
      var session = sessionOf(journey);
      if (session) {
        if (!session.receipt) session.receipt = { resultId: result.id };
        session.receipt.deliveredTo = to;
      }
      setText('email-status', message);
      if (field) field.disabled = true;
      setRequired(journey, false);
      setTimeout(function () {
        if (journey.disposed) return;
        closeDialog(byId('email-dialog'));
        renderResults(journey);
        setText('export-status', message);
      }, EMAIL_CLOSE_MS);
    } catch (err) {
      if (isAbort(err) || journey.disposed) return;
      setText('email-status', messageOf(err, say('emailFailed', 'Could not send email. Please try again.')));
      setRequired(journey, false);
      if (send) send.disabled = false;
    } finally {
      if (journey.emailRun === run) journey.emailRun = null;
    }
  }

  // ------------------------------------------------------------ wiring

  // A way out of the e-mail dialog once it no longer needs to hold the
  // person (after a failed send, or when they reopen it themselves).
  function ensureEmailClose(dialog) {
    if (!dialog || byId('close-email')) return;
    var close = document.createElement('button');
    close.id = 'close-email';
    close.type = 'button';
    close.className = 'dialog-close icon-button';
    close.setAttribute('aria-label', 'Close');
    close.textContent = '\u00d7';
    close.hidden = true;
    dialog.insertBefore(close, dialog.firstChild);
  }

  function attach(journey) {
    state(journey);
    ensureEmailClose(byId('email-dialog'));
    var checkout = byId('checkout-dialog');
    listen(journey, byId('close-checkout'), 'click', function () { closeCheckout(journey); });
    listen(journey, checkout, 'cancel', function () { abortCheckout(journey); });
    listen(journey, byId('apply-code'), 'click', function () { applyCode(journey); });
    listen(journey, byId('discount-code'), 'keydown', function (e) {
      if (e.key === 'Enter') { e.preventDefault(); applyCode(journey); }
    });
    listen(journey, byId('confirm-checkout'), 'click', function () { confirm(journey); });

    var email = byId('email-dialog');
    listen(journey, email, 'cancel', function (e) { if (journey.emailRequired) e.preventDefault(); });
    listen(journey, email, 'close', function () {
      if (!journey.emailRequired || journey.disposed) return;
      root.requestAnimationFrame(function () {
        if (journey.disposed || !journey.emailRequired) return;
        showModal(byId('email-dialog'));
      });
    });
    listen(journey, byId('close-email'), 'click', function () {
      if (!journey.emailRequired) closeDialog(byId('email-dialog'));
    });
    listen(journey, byId('email-address'), 'keydown', function (e) {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      var send = byId('email-send');
      if (send && !send.disabled) send.click();
    });
    listen(journey, byId('email-send'), 'click', function () { sendEmail(journey); });
  }

  // Disposal: stop the requests that belong to this journey and let go of
  // the person.
  function dispose(journey) {
    journey.emailRequired = false;
    if (journey.emailRun) journey.emailRun.abort();
    if (journey.quoteRun) journey.quoteRun.abort();
    abortCheckout(journey);
    closeDialog(byId('checkout-dialog'));
    closeDialog(byId('email-dialog'));
  }

  // ------------------------------------------------------------ return record

  function stale(record, now) {
    var at = record && typeof record.at === 'number' ? record.at : NaN;
    return !isFinite(at) || now - at > RETURN_MAX_AGE_MS || at - now > RETURN_MAX_AGE_MS;
  }

  // Deletes a return record that no return can use any more.
  async function pruneReturn(now) {
    var files = filesOf();
    if (!files) return false;
    var record = await files.unstash(RETURN_KEY);
    if (record === undefined || !stale(record, now === undefined ? Date.now() : now)) return false;
    await files.unstash(RETURN_KEY, { remove: true });
    return true;
  }

  function returnParam() {
    var c = root.KestruneConfig;
    return c && typeof c.checkoutReturnParam === 'string' && c.checkoutReturnParam ? c.checkoutReturnParam : 'session_id';
  }

  async function tryReturn(journey) {
    if (journey.page === 'analyze') return false;
    var files = filesOf();
    var service = serviceOf(journey);
    var session = sessionOf(journey);
    var record;
    try {
      record = files ? await files.unstash(RETURN_KEY) : undefined;
    } catch (e) {
      record = undefined;
    }
    if (journey.disposed) return false;
    var params = new URLSearchParams(root.location.search);
    if (!record || typeof record !== 'object' || record.kind !== 'master') return false;
    if (stale(record, Date.now())) {
      files.unstash(RETURN_KEY, { remove: true }).catch(function () {});
      return false;
    }
    if (!params.has(returnParam()) && !params.has('checkout')) return false;
    if (!service || typeof service.verify !== 'function' || !record.file || !record.result) return false;

    var run = null;
    try {
      await files.unstash(RETURN_KEY, { remove: true }).catch(function () {});
      var query = {};
      params.forEach(function (value, key) { query[key] = value; });
      root.history.replaceState(root.history.state, '', root.location.pathname + '?step=results');

      try {
        await call(journey, 'loadFile', record.file, 'original');
        if (journey.disposed || !session || !session.file) return false;
        if (record.settings && typeof record.settings === 'object' && session.settings) {
          Object.keys(record.settings).forEach(function (k) { session.settings[k] = record.settings[k]; });
        }
        var result = copyOf(record.result);
        result.sourceRevision = session.revision;
        result.settings = copyOf(record.result.settings && typeof record.result.settings === 'object'
          ? record.result.settings : session.settings);
        run = new AbortController();
        journey.run = run;
        await call(journey, 'preparePreview', result, session.file, run.signal);
        if (journey.disposed || run.signal.aborted) return false;
        if (typeof journey.storeResult === 'function') journey.storeResult(result);
        else { journey.current = result; session.results.master = result; }
        if (journey.run === run) journey.run = null;
        run = null;
        renderResults(journey);
        call(journey, 'goTo', 'results');
        call(journey, 'setMode', 'master');
        call(journey, 'syncPanels');
      } catch (err) {
        if (run && journey.run === run) journey.run = null;
        if (!isAbort(err)) report(journey, err);
        return false;
      }

      if (/^cancel/i.test(str(query.checkout))) {
        setText('export-status', say('checkoutCancelled', 'Checkout cancelled. Your master is still here.'));
        return true;
      }
      try {
        var receipt = await service.verify({ resultId: journey.current.id, query: query, signal: journey.signal });
        if (journey.disposed) return true;
        session.receipt = receipt;
        renderResults(journey);
        setText('export-status', say('exportReady', 'Payment complete. Enter your email to receive your download link.'));
        openEmail(journey, { required: true });
      } catch (err) {
        if (!isAbort(err) && !journey.disposed) {
          setText('export-status', messageOf(err, say('verifyFailed', 'Could not verify payment.')));
          report(journey, err);
        }
      }
      return true;
    } catch (err) {
      report(journey, err);
      return false;
    }
  }

  // Every load of the site clears a return record that no return can use.
  var pruned = root.document && root.indexedDB
    ? pruneReturn().catch(function () { return false; })
    : Promise.resolve(false);

  root.KestruneStudioCheckout = Object.freeze({
    RETURN_KEY: RETURN_KEY,
    RETURN_MAX_AGE_MS: RETURN_MAX_AGE_MS,
    dialogsMarkup: dialogsMarkup,
    attach: attach,
    open: open,
    close: closeCheckout,
    refreshQuote: refreshQuote,
    applyCode: applyCode,
    confirm: confirm,
    openEmail: openEmail,
    sendEmail: sendEmail,
    tryReturn: tryReturn,
    pruneReturn: pruneReturn,
    // Settles once the load's own clean-up of an unusable return record is done.
    pruned: pruned,
    dispose: dispose,
    money: money
  });
})(typeof window !== 'undefined' ? window : globalThis);
