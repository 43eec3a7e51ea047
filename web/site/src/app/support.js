/*
 * Contact page: the topic picker and the support ticket form. Listeners sit
 * on the document so they work whenever the router puts the page on screen.
 */
(function (root) {
  'use strict';
  var doc = root.document;
  if (!doc) return;
  var EMAIL = /^[^\s@<>]+@[^\s@<>]+\.[^\s@<>]+$/;
  var sending = new WeakSet();

  function pickerOf(el) { return el && el.closest ? el.closest('[data-topic-picker]') : null; }
  function listOf(p) { return p.querySelector('[role="listbox"]'); }
  function buttonOf(p) { return p.querySelector('.topic-button'); }
  function options(p) { return Array.prototype.slice.call(p.querySelectorAll('[role="option"]')); }

  function setOpen(p, open) {
    listOf(p).hidden = !open;
    buttonOf(p).setAttribute('aria-expanded', open ? 'true' : 'false');
    if (open) {
      var sel = p.querySelector('[role="option"][aria-selected="true"]') || options(p)[0];
      if (sel) sel.focus();
    }
  }
  function choose(p, opt) {
    options(p).forEach(function (o) { o.setAttribute('aria-selected', o === opt ? 'true' : 'false'); });
    p.setAttribute('data-value', opt.getAttribute('data-value'));
    p.setAttribute('data-tone', opt.getAttribute('data-tone'));
    buttonOf(p).textContent = opt.textContent;
    setOpen(p, false);
    buttonOf(p).focus();
  }

  doc.addEventListener('click', function (e) {
    var p = pickerOf(e.target);
    Array.prototype.forEach.call(doc.querySelectorAll('[data-topic-picker]'), function (other) {
      if (other !== p && !listOf(other).hidden) setOpen(other, false);
    });
    if (!p) return;
    var opt = e.target.closest('[role="option"]');
    if (opt) { choose(p, opt); return; }
    if (e.target.closest('.topic-button')) setOpen(p, listOf(p).hidden);
  });

  doc.addEventListener('keydown', function (e) {
    var p = pickerOf(e.target);
    if (!p) return;
    var open = !listOf(p).hidden;
    if (e.key === 'Escape' && open) { e.preventDefault(); setOpen(p, false); buttonOf(p).focus(); return; }
    if (e.target.closest('.topic-button')) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') { e.preventDefault(); setOpen(p, true); }
      return;
    }
    var opt = e.target.closest('[role="option"]');
    if (!opt) return;
    var all = options(p);
    var i = all.indexOf(opt);
    var next = -1;
    if (e.key === 'ArrowDown') next = Math.min(all.length - 1, i + 1);
    else if (e.key === 'ArrowUp') next = Math.max(0, i - 1);
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = all.length - 1;
    else if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); choose(p, opt); return; }
    if (next >= 0) { e.preventDefault(); all[next].focus(); }
  });

  function field(form, name) {
    var el = form.elements && form.elements[name];
    return el && typeof el.value === 'string' ? el.value.trim() : '';
  }

  function mailFallback(form, status, ticket) {
    var cfg = root.KestruneConfig || {};
    var to = String(cfg.supportEmail || '');
    status.textContent = 'The ticket service is not connected yet, so your mail app opens with the message ready. ' +
      'If nothing happens, write to ' + to + '.';
    var body = 'Topic: ' + ticket.topic + '\n' + (ticket.name ? 'Name: ' + ticket.name + '\n' : '') +
      'Reply to: ' + ticket.email + '\n\n' + ticket.message;
    var href = 'mailto:' + encodeURIComponent(to).replace(/%40/g, '@') +
      '?subject=' + encodeURIComponent('Kestrune support \u00b7 ' + ticket.topic) + '&body=' + encodeURIComponent(body);
    form.setAttribute('data-mailto', href);
    try { root.location.href = href; } catch (e) { /* the status already names the address */ }
  }

  doc.addEventListener('submit', function (e) {
    var form = e.target;
    if (!form || form.id !== 'support-form') return;
    e.preventDefault();
    if (sending.has(form)) return;
    var status = form.querySelector('.support-status');
    var button = form.querySelector('[type="submit"]');
    var picker = form.querySelector('[data-topic-picker]');
    var ticket = {
      topic: picker ? picker.getAttribute('data-value') : 'Something else',
      name: field(form, 'name'),
      email: field(form, 'email'),
      message: field(form, 'message'),
      page: root.location ? root.location.pathname : '',
      sentAt: new Date().toISOString()
    };
    if (!ticket.message) { status.textContent = 'Write a short message first.'; return; }
    if (!EMAIL.test(ticket.email)) { status.textContent = 'Add the email you want the reply sent to.'; return; }
    var cfg = root.KestruneConfig || {};
    sending.add(form);
    if (button) button.disabled = true;
    status.textContent = 'Sending your ticket\u2026';
    var timeout = Number(cfg.supportTimeout) > 0 ? Number(cfg.supportTimeout) : 6000;
    var ctl = typeof root.AbortController === 'function' ? new root.AbortController() : null;
    var timer = setTimeout(function () { if (ctl) ctl.abort(); }, timeout);
    var request = cfg.supportEndpoint && typeof root.fetch === 'function'
      ? root.fetch(cfg.supportEndpoint, {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(ticket), signal: ctl ? ctl.signal : undefined
      })
      : Promise.reject(new Error('no endpoint'));
    request.then(function (res) {
      if (!res || !res.ok) throw new Error('status ' + (res && res.status));
      status.textContent = 'Ticket sent. We reply to ' + ticket.email + ', typically within one business day.';
      form.reset();
    }).catch(function () {
      mailFallback(form, status, ticket);
    }).then(function () {
      clearTimeout(timer);
      sending.delete(form);
      if (button) button.disabled = false;
    });
  });
})(typeof window !== 'undefined' ? window : globalThis);
