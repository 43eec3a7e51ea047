/*
 * KestruneMasterApp: the desktop program's thin layer over the site's
 * mastering page.
 *
 * It changes only what separates a desktop program from a web page: the
 * native file chooser and drops anywhere in the window, links to the system
 * browser, a status pill, a waiting box while the user pays outside the page,
 * delivery by download instead of e-mail, fitting the whole flow into the
 * window without scrolling, and a page loaded again that shows what the
 * native session still holds. It works through the site's element ids, its
 * `kestrune:route` event and the native state events; the site's own files
 * stay as they are.
 */
(function (root) {
  'use strict';

  var native = root.MasterNative;
  if (!native || typeof native.call !== 'function') return;

  var doc = root.document;
  var body = doc.body;
  var html = doc.documentElement;
  var TOP_BAR = 46;

  // The place a saved master lands on and the file manager's name, by the
  // platform the program runs on (the user agent names it).
  function placeWords(userAgent) {
    var ua = String(userAgent || '');
    if (/windows/i.test(ua)) return { place: 'this PC', reveal: 'Show in Explorer' };
    if (/macintosh|mac os x/i.test(ua)) return { place: 'this Mac', reveal: 'Show in Finder' };
    return { place: 'this computer', reveal: 'Show in folder' };
  }

  var words = placeWords(root.navigator && root.navigator.userAgent);
  var TEXT = {
    unpaid: 'Secure checkout. Then download your full-quality WAV straight to ' + words.place + '.',
    checkoutNote: 'Secure payment. Your full-quality WAV downloads straight to ' + words.place + ', ready right after.',
    paid: 'Payment complete. Download your full-quality WAV to ' + words.place + '.',
    saved: 'Saved on ' + words.place + '. You can download it again while this master is open.',
    savedGone: 'Saved on ' + words.place + '. The mastering service no longer keeps this master, so it can\u2019t be downloaded again.',
    savedBar: 'Saved on ' + words.place,
    notShown: 'Your master could not be shown again, but it is paid for and kept while Kestrune Master stays open.'
  };

  var PILL = {
    empty: ['Standby', ''],
    reading: ['Reading', 'busy'],
    loaded: ['Track ready', 'ready'],
    mastering: ['Mastering', 'busy'],
    ready: ['Master ready', 'ready'],
    checkout: ['Checkout', 'busy'],
    paid: ['Paid', 'ok'],
    delivering: ['Downloading', 'busy'],
    delivered: ['Saved', 'ok']
  };

  var $ = function (id) { return doc.getElementById(id); };
  var messageOf = function (e) { return e && e.message ? e.message : String(e); };

  function sessionState() {
    var s = native.state();
    return s && typeof s === 'object' ? s : {};
  }

  function step() {
    return body.getAttribute('data-step') || '';
  }

  function showError(text) {
    var el = $('studio-error');
    if (el) el.textContent = text;
  }

  // A paid master lives in the session only until it is saved, and a new
  // track would take its place there: until then the page keeps the user on
  // it, and says so when it turns something down. The page host refuses the
  // same in the same words. A checkout pays for the master on screen, and a
  // master being made would be dropped: a new track waits for those too.
  var KEEP_PAID = 'Download your master first. It\u2019s paid for, and a new master would replace it.';
  var KEEP_CHECKOUT = 'Finish or cancel the checkout first. A new track would replace the master you\u2019re paying for.';
  var KEEP_MASTERING = 'Your master is still being made. Cancel it first to choose another track.';
  // A payment page the session cannot check because the payment site does
  // not answer: said to someone who may not have paid, so it promises only
  // that a payment made is found. The session says the same in its error.
  var SITE_DOWN = 'The payment site can\u2019t be reached right now. If you paid, your payment will still be found: Kestrune Master keeps checking.';
  var keepPaidSaid = false;
  // The refusal last said in the studio's error line: it goes once it no
  // longer holds (the master made, the checkout ended, the master saved).
  var refusalShown = '';
  function dropStaleRefusal() {
    if (!refusalShown || refusal() === refusalShown) return;
    var line = $('studio-error');
    if (line && line.textContent === refusalShown) showError('');
    refusalShown = '';
  }

  function holdsUnsavedMaster() {
    var state = sessionState().state;
    return state === 'paid' || state === 'delivering';
  }

  // Why a new track is turned down now; empty when one is taken.
  function refusal() {
    if (holdsUnsavedMaster()) return KEEP_PAID;
    if (sessionState().state === 'checkout') return KEEP_CHECKOUT;
    // A page loaded again while the master is made shows the upload step.
    if (step() === 'processing' || sessionState().state === 'mastering') return KEEP_MASTERING;
    return '';
  }

  function busy() {
    return !!refusal();
  }

  // Says why `what` was turned down where the person looks (beside the
  // download button for a paid master, in the checkout dialog while it is
  // open, else in the studio's error line) and leaves a line in the log,
  // unless the page host has written one already.
  function refuse(what, reason, logged) {
    if (!logged) native.log('refused ' + what + ': ' + reason);
    refusalShown = reason;
    if (reason === KEEP_PAID && holdsUnsavedMaster()) {
      keepPaidSaid = true;
      if ((step() === 'results' && $('export-status')) || keepsDownloadApart(sessionState())) { drawDelivery(); return; }
    }
    var dialog = $('checkout-dialog');
    var line = dialog && dialog.open ? $('checkout-error') : null;
    if (line) line.textContent = reason;
    else showError(reason);
  }

  // A named point in the page's timeline (the start bench reads them back).
  function mark(name) {
    try { if (root.performance && typeof root.performance.mark === 'function') root.performance.mark('master ' + name); } catch (e) { /* none kept */ }
  }

  function baseName(path) {
    var text = String(path || '');
    var cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
    return cut >= 0 ? text.slice(cut + 1) : text;
  }

  // ---- Files ---------------------------------------------------------------

  function startImport(file) {
    return native.ensureImported(file);
  }

  // The saved bar names the master of the track that was mastered; once a new
  // track is taken (a file from the system, a drop, "New master") it goes,
  // though the session stays delivered until the next master starts.
  var newTrackSinceSaved = false;
  function leaveSavedMaster() {
    if (sessionState().state !== 'delivered' || newTrackSinceSaved) return;
    newTrackSinceSaved = true;
    queueDelivery();
  }

  // Files handed to the site, the latest last: a file that another one
  // followed is no longer waited for.
  var handOvers = 0;

  // Settles once the site has taken `file` as its track (true), or has said
  // in its error line why not (false; the reason goes to the log as well,
  // since the site itself writes none).
  function siteTakes(file) {
    var mine = ++handOvers;
    return new Promise(function (resolve) {
      var watch = new root.MutationObserver(check);
      function settle(taken) {
        watch.disconnect();
        resolve(taken);
      }
      function check() {
        var session = root.KestruneSession;
        if (session && session.file === file) { settle(true); return; }
        if (mine !== handOvers) { settle(false); return; }
        var said = ($('studio-error') || {}).textContent || '';
        if (said && !doc.querySelector('.upload-button.reading')) {
          native.log('refused ' + file.name + ': ' + said);
          settle(false);
        }
      }
      watch.observe(body, { subtree: true, childList: true, characterData: true, attributes: true });
      check();
    });
  }

  // Set while this layer itself drops a file on the site's zone: that file
  // is one the site can read, and goes through as it is.
  var givingSite = false;

  // Puts the file into the site's file input (or drops it on its zone);
  // answers what siteTakes answers, or null when the page has neither.
  function giveSite(file) {
    startImport(file).catch(function (e) { native.log('import error: ' + messageOf(e)); });
    var input = $('original-file');
    if (input) {
      try {
        var transfer = new root.DataTransfer();
        transfer.items.add(file);
        input.files = transfer.files;
        input.dispatchEvent(new root.Event('change', { bubbles: true }));
        return siteTakes(file);
      } catch (e) {
        native.log('input.files failed: ' + messageOf(e));
      }
    }
    var zone = doc.querySelector('[data-drop="original"]');
    if (!zone) return null;
    var drop;
    try {
      var dt = new root.DataTransfer();
      dt.items.add(file);
      drop = new root.DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt });
    } catch (e) {
      drop = new root.Event('drop', { bubbles: true, cancelable: true });
      drop.dataTransfer = { files: [file], types: ['Files'] };
    }
    givingSite = true;
    try {
      zone.dispatchEvent(drop);
    } finally {
      givingSite = false;
    }
    return siteTakes(file);
  }

  function handToSite(file) {
    leaveSavedMaster();
    return !!giveSite(file);
  }

  // Ids already read back for the site: a file opened from the system while
  // the page starts is named both by its open event and by the start-up
  // state, and goes to the site once.
  var offered = new Set();

  // One file is the page's at a time. Each file taken is a take of its
  // own, and what an earlier take brings later (a copy still being written
  // when another file is taken or the track is closed) is dropped: the
  // native side stops writing it and keeps no file of it, and the page
  // hands it to no one. `keep` is the import of the new take, when known.
  var takes = 0;
  function newTake(keep) {
    takes++;
    if (keep) native.call('master_dropCopies', keep);
    else native.call('master_dropCopies');
    return takes;
  }
  function current(take, name) {
    if (take === takes) return true;
    native.log('dropped ' + name + ': no longer the page\u2019s file');
    return false;
  }

  // Reading a large track back from the import cache takes seconds, so it
  // starts as soon as the id is known, even before the site's studio exists.
  // Files being read back: the pill says so meanwhile, since the site learns
  // of a file only once it is read.
  var readingBack = 0;
  function readImport(answer) {
    offered.add(answer.id);
    mark('import read');
    newFileTaken();
    var my = newTake(answer.id);
    var reading = native.fileFromImport(answer.id, answer.name, answer.mime).then(function (file) {
      return current(my, answer.name) ? file : null;
    }, function (e) {
      if (!current(my, answer.name)) return null;
      throw e;
    });
    readingBack++;
    drawPill();
    var done = function () { readingBack--; drawPill(); };
    reading.then(function () { mark('import in page'); done(); }, done);
    // Said when it is handed over; only logged meanwhile.
    reading.catch(function (e) { native.log('refused ' + (answer.name || 'a file') + ': ' + messageOf(e)); });
    return reading;
  }

  // What was said of the last file (not there, refused, unreadable) is not
  // said of the next one: it goes once another file is taken.
  function newFileTaken() {
    var line = $('studio-error');
    if (line && line.textContent) showError('');
    refusalShown = '';
  }

  // A file the page itself was given (a drop, the site's file input) goes
  // to the site as the site can read it: a kind the browser view cannot read
  // goes as a WAV of its audio, which the native side writes first (the pill
  // says "Reading" meanwhile). Mastering still takes the original.
  function takeFromPage(file) {
    newFileTaken();
    readingBack++;
    drawPill();
    var done = function () { readingBack--; drawPill(); };
    var my = newTake();
    native.forView(file).then(function (viewable) {
      done();
      if (current(my, file.name)) handToSite(viewable);
    }, function (e) {
      done();
      if (!current(my, file.name)) return;
      native.log('refused ' + file.name + ': ' + messageOf(e));
      showError(messageOf(e));
    });
  }

  function offer(reading) {
    return reading.then(function (file) {
      return !!file && handToSite(file);
    }, function (e) {
      showError(messageOf(e));
      return false;
    });
  }

  function openImport(answer) {
    if (!answer || !answer.id) return Promise.resolve(false);
    return offer(readImport(answer));
  }

  // The log names each track the studio takes (its audio engine holds it as
  // the original), however it came: only the page knows that a file handed
  // over, dropped or brought back after a restart is the one it works on.
  function logTakenTracks() {
    var audio = root.KestruneAudio;
    if (!audio || typeof audio.subscribe !== 'function') return;
    var last = null;
    audio.subscribe(function (s) {
      var o = s && s.sources && s.sources.original;
      var now = o && o.loaded ? o.name + '|' + o.duration : null;
      if (now && now !== last) native.log('track taken: ' + o.name);
      last = now;
    });
  }

  function pickFile(event) {
    var target = event.target;
    var label = target && target.closest ? target.closest('label.file-label') : null;
    if (!label && !(target && target.id === 'original-file')) return;
    event.preventDefault();
    event.stopPropagation();
    whenShown(function () {
      if (busy()) { refuse('the file chooser', refusal()); return; }
      native.call('master_pickFile').then(function (answer) {
        if (!answer || answer.cancelled) return;
        if (answer.error) { refuse('the chosen file', answer.error); return; }
        openImport(answer);
      });
    });
  }

  function hasFiles(event) {
    var types = event.dataTransfer && event.dataTransfer.types;
    return !!types && Array.prototype.indexOf.call(types, 'Files') >= 0;
  }

  function onDragOver(event) {
    if (!hasFiles(event)) return;
    event.preventDefault();
    body.classList.add('kd-dragging');
  }

  function onDragLeave(event) {
    if (!event.relatedTarget) body.classList.remove('kd-dragging');
  }

  // A new track starts at the upload step: the results of the last one go.
  function returnToUpload() {
    leaveSavedMaster();
    if (step() === 'upload') return;
    var back = $('new-result') || $('back-upload');
    if (back) back.click();
  }

  function onDrop(event) {
    body.classList.remove('kd-dragging');
    var files = event.dataTransfer && event.dataTransfer.files;
    var file = files && files[0];
    if (!file) return;
    event.preventDefault();
    whenShown(function () {
      if (busy()) { refuse(file.name, refusal()); return; }
      returnToUpload();
      root.setTimeout(function () { takeFromPage(file); }, 0);
    });
  }

  // A drop on the site's own zone reaches the site before onDrop. It stops
  // here: while a new track is turned down (a page loaded again shows the
  // upload step while the session makes or keeps a master) it is refused,
  // else it takes the road of every other drop, so that a kind the browser
  // view cannot read reaches the site as a copy it can.
  function onDropOnZone(event) {
    if (givingSite || !hasFiles(event)) return;
    var zone = event.target && event.target.closest ? event.target.closest('[data-drop="original"]') : null;
    if (!zone && !busy()) return;
    event.preventDefault();
    event.stopPropagation();
    body.classList.remove('kd-dragging');
    if (zone) zone.removeAttribute('data-dragging');
    var file = event.dataTransfer.files && event.dataTransfer.files[0];
    if (busy()) { refuse(file ? file.name : 'a dropped file', refusal()); return; }
    if (file) whenShown(function () { takeFromPage(file); });
  }

  // The site's file input is reached only through this layer: a click on it
  // opens the desktop's chooser instead (pickFile), and the chooser's file
  // comes back through giveSite. Whatever else puts a file there goes to the
  // site as it is, with its native copy started beside it.
  function onFileChange(event) {
    var input = event.target;
    if (!input || input.id !== 'original-file' || !input.files || !input.files[0]) return;
    startImport(input.files[0]).catch(function (e) { native.log('import error: ' + messageOf(e)); });
  }

  // ---- Links ---------------------------------------------------------------

  function onLinkClick(event) {
    var link = event.target && event.target.closest ? event.target.closest('a[href]') : null;
    if (!link) return;
    var href = link.getAttribute('href') || '';
    if (/^(https?:|mailto:)/i.test(href)) {
      event.preventDefault();
      event.stopPropagation();
      native.call('master_openExternal', href);
    } else if (href.charAt(0) === '/' && href !== '/master') {
      event.preventDefault();
      event.stopPropagation();
    }
  }

  // ---- Status pill -----------------------------------------------------------

  function pillKey() {
    var s = step();
    var state = sessionState().state;
    if (s === 'processing') return 'mastering';
    if (readingBack > 0) return 'reading';
    if (keepsDownloadApart(sessionState())) return state;
    if (s === 'results') {
      // Its master gone at the service, the track is what is left to master again.
      if (state === 'loaded' && ownGone(sessionState())) return 'loaded';
      return PILL[state] && state !== 'loaded' && state !== 'empty' && state !== 'reading' ? state : 'ready';
    }
    if (s === 'settings') return 'loaded';
    var cont = $('continue-flow');
    if (cont && !cont.hidden) return 'loaded';
    // The site marks its upload button while it reads a file.
    if (body.classList.contains('is-loading') || state === 'reading' || doc.querySelector('.upload-button.reading')) return 'reading';
    return 'empty';
  }

  function drawPill() {
    var pill = $('kd-pill');
    var text = $('kd-pill-text');
    if (!pill || !text) return;
    var entry = PILL[pillKey()];
    if (text.textContent !== entry[0]) text.textContent = entry[0];
    pill.setAttribute('data-tone', entry[1]);
  }

  // ---- Checkout wait box ---------------------------------------------------

  function makeElement(tag, id, className, role) {
    var el = doc.createElement(tag);
    if (id) el.id = id;
    if (className) el.className = className;
    if (role) el.setAttribute('role', role);
    return el;
  }

  function makeButton(id, label, className) {
    var b = makeElement('button', id, className);
    b.type = 'button';
    b.textContent = label;
    return b;
  }

  var waitDrawnFor = '';

  function drawCheckoutWait(s) {
    var dialog = $('checkout-dialog');
    if (!dialog) return;
    var box = $('kd-checkout-wait');
    var entering = s.state === 'checkout' && waitDrawnFor !== 'checkout';
    waitDrawnFor = s.state;
    if (s.state !== 'checkout') {
      if (box) box.hidden = true;
      return;
    }
    // What the dialog said of an earlier checkout ("Checkout cancelled…")
    // is not about this one.
    if (entering && $('checkout-error')) $('checkout-error').textContent = '';
    if (!box) {
      box = doc.createElement('div');
      box.id = 'kd-checkout-wait';
      box.className = 'kd-checkout-wait';
      var p = doc.createElement('p');
      p.id = 'kd-checkout-wait-text';
      var row = doc.createElement('div');
      row.className = 'kd-checkout-wait-actions';
      // Non-ASCII texts are escaped: the view may read a script served without a charset as Latin-1.
      // The action to take here once paid: a button that looks like one.
      var paid = makeButton('kd-paid', 'I\u2019ve paid', 'button kd-paid');
      var inBrowser = makeButton('kd-in-browser', 'Open in browser instead', 'plain-action');
      paid.addEventListener('click', function () { native.call('master_checkoutVerify'); });
      inBrowser.addEventListener('click', function () { native.call('master_checkoutInBrowser'); });
      row.appendChild(paid);
      row.appendChild(inBrowser);
      box.appendChild(p);
      box.appendChild(row);
      var error = $('checkout-error');
      if (error && error.parentNode) error.parentNode.insertBefore(box, error);
      else dialog.appendChild(box);
    }
    box.hidden = false;
    var payment = s.payment || {};
    var text;
    if (payment.siteUnreachable && payment.checkoutUrl) text = SITE_DOWN;
    else if (!payment.checkoutUrl) text = 'Starting secure checkout\u2026';
    else if (payment.inBrowser) text = s.notice || 'Finish paying in your browser. Kestrune picks it up here automatically.';
    else text = s.notice || 'Complete the payment in the checkout window. Payments are handled by Stripe.';
    $('kd-checkout-wait-text').textContent = text;
    $('kd-in-browser').hidden = !payment.checkoutUrl || !!payment.inBrowser;
    $('kd-paid').hidden = !payment.checkoutUrl;
  }

  // ---- A track cut short -------------------------------------------------------

  function clock(seconds) {
    var t = Math.max(0, Math.round(Number(seconds) || 0));
    var m = Math.floor(t / 60);
    var sec = t % 60;
    return m + ':' + (sec < 10 ? '0' : '') + sec;
  }

  // A file that holds less audio than its header announces is taken for
  // what it holds, and the page says so as soon as the studio takes it (the
  // session probes the file only once mastering starts). The note speaks of
  // that one track: it goes when the studio lets the track go ("New master")
  // or takes another file.
  var shortTrack = null;   // the studio's track the note is about
  var shortText = '';

  function trackTaken(file) {
    if (file === shortTrack) return;
    shortTrack = file;
    shortText = '';
    drawShortNote();
    if (!file) return;
    native.ensureImported(file).then(function (id) {
      return native.call('master_importLength', id);
    }).then(function (answer) {
      if (shortTrack !== file || !answer || answer.error) return;
      var held = Number(answer.duration) || 0;
      var declared = Number(answer.declaredDuration) || 0;
      if (!(declared > 0)) return;
      shortText = 'This file holds only ' + clock(held) + ' of audio, though its header says ' + clock(declared) +
        ': it looks cut short. The ' + clock(held) + ' that are there will be used.';
      drawShortNote();
    }, function () { /* a file that cannot be read is said when it is used */ });
  }

  // The studio names its track in one plain property; watching it catches
  // every way a track comes and goes.
  function watchStudioTrack() {
    var session = root.KestruneSession;
    if (!session || typeof session !== 'object') return;
    var current = session.file;
    try {
      Object.defineProperty(session, 'file', {
        configurable: true,
        enumerable: true,
        get: function () { return current; },
        set: function (file) {
          current = file;
          trackTaken(file || null);
        }
      });
    } catch (e) {
      native.log('the studio\u2019s track cannot be followed: ' + messageOf(e));
    }
    trackTaken(current || null);
  }

  function drawShortNote() {
    var text = shortText;
    var note = $('kd-short');
    if (!note && text) {
      var error = $('studio-error');
      if (!error || !error.parentNode) return;
      note = makeElement('p', 'kd-short', 'kd-short', 'status');
      error.parentNode.insertBefore(note, error);
    }
    if (!note) return;
    if (note.textContent !== text) note.textContent = text;
    if (note.hidden === !!text) note.hidden = !text;
  }

  // ---- A record of paid masters that could not be read ----------------------
  // The native side set it aside unchanged rather than lose or overwrite it;
  // a master paid for in it is not offered, so the page says so, and where
  // the file lies, for as long as the program runs.
  function bookNoteText(paths) {
    var quoted = paths.map(function (p) { return '\u201c' + p + '\u201d'; });
    if (quoted.length === 1) {
      return 'Kestrune Master could not read its record of paid masters, so a master paid for in it is not offered here. ' +
        'The record was set aside unchanged as ' + quoted[0] + '.';
    }
    return 'Kestrune Master could not read its record of paid masters (' + quoted.length + ' times), so a master paid for ' +
      'in them is not offered here. The records were set aside unchanged as ' +
      quoted.slice(0, -1).join(', ') + ' and ' + quoted[quoted.length - 1] + '.';
  }

  // ---- A record of paid masters that cannot be written ---------------------
  // Its writes failed at a write and at a check after it: a master paid for
  // lives only in the running program until a write goes through, so the
  // page says where the record (or its folder, when no file can be made
  // there) is and why; to save now only while a paid master waits, and
  // before that, that a payment would not be kept. The line goes as soon as
  // a write goes through.
  function bookWriteText(unwritable) {
    if (!unwritable || typeof unwritable !== 'object' || !unwritable.path) return '';
    var why = unwritable.why ? ': ' + String(unwritable.why) : '';
    var where = unwritable.folder ? ' in the folder \u201c' + String(unwritable.path) + '\u201d'
      : ', \u201c' + String(unwritable.path) + '\u201d';
    return 'Kestrune Master can\u2019t write its record of paid masters' + where + why + '. ' +
      (unwritable.waiting ? 'A master paid for now is kept only while the program runs, so save it now.'
        : 'If you pay for a master now, it is kept only while the program runs.');
  }

  // ---- A record of paid masters that cannot be read now ---------------------
  // Not damaged, only out of reach (a folder on its path that cannot be
  // entered, a network home gone stale): masters paid for in an earlier run
  // may wait in it, and are offered once it can be read. Its writes wait for
  // it too, so this one note says both, and goes once it can be read.
  function bookReadText(unreadable) {
    if (!unreadable || typeof unreadable !== 'object' || !unreadable.path) return '';
    var why = unreadable.why ? ' (' + String(unreadable.why) + ')' : '';
    var what = unreadable.folder
      ? 'Kestrune Master can\u2019t read its record of paid masters right now: the folder \u201c' + String(unreadable.path) +
        '\u201d cannot be opened' + why + '. '
      : 'Kestrune Master can\u2019t read its record of paid masters, \u201c' + String(unreadable.path) + '\u201d, right now' + why + '. ';
    return what + 'Masters paid for earlier may be waiting in it: they are offered here as soon as it can be read, ' +
      'and this note then goes. ' +
      (unreadable.waiting ? 'Until then, a master paid for now is kept only while the program runs, so save it now.'
        : 'Until then, if you pay for a master, it is kept only while the program runs.');
  }

  // One note each, in the same place and look, before the studio's error line.
  function drawNote(id, text) {
    var note = $(id);
    if (!note && text) {
      var error = $('studio-error');
      if (!error || !error.parentNode) return false;
      note = makeElement('p', id, 'kd-book-note', 'alert');
      error.parentNode.insertBefore(note, error);
    }
    if (!note) return false;
    var moved = false;
    if (note.textContent !== text) {
      note.textContent = text;
      moved = true;
    }
    var show = !!text && step() !== 'processing';
    if (note.hidden === show) {
      note.hidden = !show;
      moved = true;
    }
    return moved;
  }

  function drawBookNote(s) {
    var paths = Array.isArray(s.paymentsSetAside) ? s.paymentsSetAside : [];
    var moved = drawNote('kd-book-note', paths.length ? bookNoteText(paths.map(String)) : '');
    moved = drawNote('kd-book-write', bookReadText(s.paymentsUnreadable) || bookWriteText(s.paymentsUnwritable)) || moved;
    // No step change follows to fit the page again.
    if (moved) fitAfterPanelChange();
  }

  // ---- Delivery by download ------------------------------------------------

  var downloadError = '';
  var cardHeight = -1;

  function startDownload() {
    native.call('master_download').then(function (answer) {
      if (answer && answer.cancelled) return;
      // Unavailable: the service was asked first, and the session says why
      // (not reached, or the master no longer kept there).
      if (answer && answer.unavailable) downloadError = '';
      else if (!answer || answer.ok !== true) downloadError = 'Could not start the download. Please try again.';
      else downloadError = '';
      drawDelivery();
    });
  }

  function drawSavedBar(s) {
    var delivery = s.delivery || {};
    if (s.state !== 'delivered') newTrackSinceSaved = false;
    var show = s.state === 'delivered' && !!delivery.savedName && !newTrackSinceSaved;
    var bar = $('kd-saved');
    if (show && !bar) {
      var top = $('kd-top');
      if (!top) return;
      bar = makeElement('div', 'kd-saved', 'kd-saved', 'status');
      var dot = makeElement('span', '', 'kd-saved-dot');
      var copy = makeElement('span', '', 'kd-saved-copy');
      var strong = doc.createElement('b');
      strong.textContent = TEXT.savedBar;
      var name = doc.createElement('small');
      name.id = 'kd-saved-name';
      copy.appendChild(strong);
      copy.appendChild(name);
      var reveal = makeButton('kd-reveal', words.reveal, 'button small');
      reveal.addEventListener('click', function () { native.call('master_reveal'); });
      bar.appendChild(dot);
      bar.appendChild(copy);
      bar.appendChild(reveal);
      top.insertBefore(bar, $('kd-pill'));
    }
    if (bar) {
      bar.hidden = !show;
      if (show) {
        // The whole name, where the bar cuts it, is drawn by the stylesheet
        // on hover from `data-name`: no tooltip, which would stay on screen
        // after the bar goes (a second launch's file taking it away) until
        // the mouse moves.
        var shown = baseName(delivery.savedName);
        var nameEl = $('kd-saved-name');
        if (nameEl.textContent !== shown) nameEl.textContent = shown;
        if (bar.getAttribute('data-name') !== shown) bar.setAttribute('data-name', shown);
      }
    }
    if (body.classList.contains('kd-has-saved') !== show) body.classList.toggle('kd-has-saved', show);
  }

  // A paid master that the page could not show again (its track gone or
  // unreadable, its preview unreadable) still gets "Download master", in a
  // box of its own on the upload step, until it is saved and a new track is
  // taken: a paid master is never out of reach.
  var masterNotShown = false;

  function keepsDownloadApart(s) {
    if (!masterNotShown || showing || step() === 'results') return false;
    return s.state === 'paid' || s.state === 'delivering' || (s.state === 'delivered' && !newTrackSinceSaved);
  }

  function ensureKeepBox() {
    var box = $('kd-keep');
    if (box) return box;
    var error = $('studio-error');
    if (!error || !error.parentNode) return null;
    box = makeElement('div', 'kd-keep', 'kd-keep', 'status');
    box.hidden = true;
    var own = makeElement('div', 'kd-keep-own', 'kd-keep-own');
    own.appendChild(makeElement('p', 'kd-keep-copy'));
    own.appendChild(makeElement('p', 'kd-keep-status', 'kd-keep-status'));
    box.appendChild(own);
    box.appendChild(makeElement('div', 'kd-kept', 'kd-kept'));
    error.parentNode.insertBefore(box, error);
    return box;
  }

  // Answers the part of the box that holds the session's own master when
  // that one is kept apart (else null); the box also shows the masters kept
  // apart from the session's own.
  function keepBox(s) {
    var want = keepsDownloadApart(s);
    var rows = drawKept(s);
    var box = want ? ensureKeepBox() : $('kd-keep');
    if (!box) return null;
    var own = $('kd-keep-own');
    if (own.hidden === want) own.hidden = !want;
    var show = want || rows;
    if (box.hidden === show) box.hidden = !show;
    if (want && $('studio-error') && $('studio-error').textContent === NOT_SHOWN) showError('');
    return want ? own : null;
  }

  // ---- Paid masters kept apart ------------------------------------------------
  // A payment found for an earlier master (paid on its page after the person
  // mastered again or took another track), or a paid master the program left
  // unsaved when it last ended: each gets its own "Download master" in the
  // same box, on every step but processing, until the service lets it go.
  // None of them stands in the way of the master on screen.
  var keptErrors = {};

  function keptOf(s) {
    return Array.isArray(s.kept) ? s.kept : [];
  }

  // The session's own paid master that the service was found no longer to
  // have, while its results are still what the page shows: said in the
  // export card, where its "Download master" was, rather than in the box of
  // masters kept apart. Null when there is none.
  function ownGone(s) {
    if (step() !== 'results') return null;
    var kept = keptOf(s);
    for (var i = 0; i < kept.length; i++) {
      if (kept[i] && kept[i].own === true && kept[i].state === 'gone') return kept[i];
    }
    return null;
  }

  function untilText(iso) {
    var d = new Date(String(iso || ''));
    if (isNaN(d.getTime())) return '';
    try {
      return d.toLocaleString('en-US', { weekday: 'short', hour: 'numeric', minute: '2-digit' });
    } catch (e) {
      return d.toUTCString();
    }
  }

  // What tells one paid master from another: its style, its loudness target
  // and when it was made ("Balanced \u00b7 \u221214 LUFS \u00b7 made Tue 3:04 PM").
  // A master from an older book without them is named by how long it is kept.
  function masterName(style, target, madeAt, expiresAt) {
    var parts = [];
    if (style) parts.push(String(style));
    var t = Number(target);
    if (target !== null && target !== undefined && target !== '' && isFinite(t) && t !== 0) {
      parts.push((t < 0 ? '\u2212' + Math.abs(t) : String(t)) + ' LUFS');
    }
    var made = untilText(madeAt);
    if (made) parts.push('made ' + made);
    else if (!parts.length && untilText(expiresAt)) parts.push('kept until ' + untilText(expiresAt));
    return parts.join(' \u00b7 ');
  }

  function ownMasterName(s) {
    var m = s.master || {};
    var settings = m.settings || {};
    return masterName(settings.style, settings.target, m.madeAt, m.expiresAt);
  }

  // "Download master" with the master it saves named on a second line (drawn
  // by the stylesheet from `data-name`, and read with the button's words), so
  // that two such buttons never look the same while the button's own words
  // stay "Download master". No tooltip: one shown when the button goes (saved,
  // gone) would stay over whatever takes its place until the mouse moves.
  function setDownloadLabel(button, label, name) {
    if (button.textContent !== label) button.textContent = label;
    if (button.getAttribute('data-name') !== name) button.setAttribute('data-name', name);
    if (button.hasAttribute('title')) button.removeAttribute('title');
  }

  // The button at work: disabled and said busy while the service is asked
  // for its master (up to the request's limit) and while it downloads.
  var ASKING = 'Preparing download\u2026';
  function downloadLabel(delivering, checking, pct) {
    return delivering ? 'Downloading\u2026 ' + pct + '%' : checking ? ASKING : 'Download master';
  }
  function setBusy(button, busy) {
    if (button.disabled !== busy) button.disabled = busy;
    button.setAttribute('aria-busy', busy ? 'true' : 'false');
  }

  function keptCopy(k) {
    var name = '\u201c' + baseName(k.name || 'your track') + '\u201d';
    if (k.state === 'gone') {
      // `own`: the master on screen a moment ago, not an earlier one.
      return (k.own ? 'Your master of ' : 'Your earlier master of ') + name +
        ' is no longer kept by the mastering service, so it can\u2019t be downloaded any more.';
    }
    if (k.state === 'delivered') {
      return 'Your earlier master of ' + name + ' is saved on ' + words.place + ' as \u201c' + baseName(k.savedName) + '\u201d.';
    }
    var until = untilText(k.expiresAt);
    return 'Your earlier master of ' + name + ' is paid for and not saved yet. ' +
      (until ? 'Download it before ' + until + '.' : 'Download it while it\u2019s kept for you.');
  }

  // The results of a master the service no longer has stay on screen, as
  // what that master was; their headings no longer say it is ready or can
  // be taken. The site's words come back should the same results be shown
  // with a master again. Answers whether anything changed.
  var WHEN_GONE = [
    ['#result-stage .master-ready h2, #result-stage .result-fallback h2', 'This was your master.'],
    ['#result-stage .export-card h3', 'No longer available.']
  ];
  function drawWhatWas(gone) {
    var changed = false;
    WHEN_GONE.forEach(function (entry) {
      var el = doc.querySelector(entry[0]);
      if (!el) return;
      var want = gone ? entry[1] : el.getAttribute('data-kd-site-words');
      if (gone && !el.hasAttribute('data-kd-site-words')) el.setAttribute('data-kd-site-words', el.textContent);
      if (!gone) el.removeAttribute('data-kd-site-words');
      if (want === null || el.textContent === want) return;
      el.textContent = want;
      changed = true;
    });
    return changed;
  }

  function startKeptDownload(key) {
    native.call('master_download', key).then(function (answer) {
      // Unavailable: the session says why in the master's own row.
      if (answer && (answer.cancelled || answer.unavailable)) {
        delete keptErrors[key];
        drawDelivery();
        return;
      }
      if (!answer || answer.ok !== true) keptErrors[key] = 'Could not start the download. Please try again.';
      else delete keptErrors[key];
      drawDelivery();
    });
  }

  function keptRow(list, key) {
    for (var i = 0; i < list.children.length; i++) {
      if (list.children[i].getAttribute('data-key') === key) return list.children[i];
    }
    var row = makeElement('div', '', 'kd-kept-row');
    row.setAttribute('data-key', key);
    row.appendChild(makeElement('p', '', 'kd-kept-copy'));
    var button = makeButton('', 'Download master', 'button primary kd-kept-download');
    button.addEventListener('click', function () { startKeptDownload(key); });
    row.appendChild(button);
    row.appendChild(makeElement('p', '', 'kd-keep-status kd-kept-status'));
    list.appendChild(row);
    return row;
  }

  // Draws one row per kept master; answers whether any shows.
  function drawKept(s) {
    var shownInCard = ownGone(s);
    var kept = step() === 'processing' ? [] : keptOf(s).filter(function (k) { return k !== shownInCard; });
    var box = kept.length ? ensureKeepBox() : $('kd-keep');
    if (!box) return false;
    var list = $('kd-kept');
    var wanted = {};
    kept.forEach(function (k) {
      var key = String(k.objectKey || '');
      if (!key) return;
      wanted[key] = true;
      var row = keptRow(list, key);
      var copy = row.querySelector('.kd-kept-copy');
      var text = keptCopy(k);
      if (copy.textContent !== text) copy.textContent = text;
      var button = row.querySelector('.kd-kept-download');
      var delivering = k.state === 'delivering';
      var gone = k.state === 'gone';
      var checking = !!k.checking && !delivering && !gone;
      var pct = Math.round((Number(k.progress) || 0) * 100);
      setDownloadLabel(button, downloadLabel(delivering, checking, pct), masterName(k.style, k.target, k.madeAt, k.expiresAt));
      if (button.hidden !== gone) button.hidden = gone;
      setBusy(button, delivering || checking);
      var status = row.querySelector('.kd-kept-status');
      var statusText = gone ? '' : delivering ? 'Saving your master\u2026 ' + pct + '%' : (k.error || keptErrors[key] || '');
      if (status.textContent !== statusText) status.textContent = statusText;
    });
    for (var i = list.children.length - 1; i >= 0; i--) {
      if (!wanted[list.children[i].getAttribute('data-key')]) list.removeChild(list.children[i]);
    }
    return list.children.length > 0;
  }

  function drawDelivery() {
    var s = sessionState();
    drawShortNote();
    if (s.state !== 'paid' && s.state !== 'delivering') keepPaidSaid = false;
    var mail = $('email-dialog');
    if (mail) {
      try { if (mail.open && typeof mail.close === 'function') mail.close(); } catch (e) { /* not a dialog */ }
      mail.remove();
    }
    var note = doc.querySelector('#checkout-dialog .checkout-note');
    if (note && note.textContent !== TEXT.checkoutNote) note.textContent = TEXT.checkoutNote;
    // A payment found answers what the site's silence left open: the
    // checkout dialog no longer says it cannot be reached.
    var dialogError = $('checkout-error');
    if (dialogError && dialogError.textContent === SITE_DOWN && !(s.payment && s.payment.siteUnreachable) &&
        s.state !== 'ready' && s.state !== 'checkout') {
      dialogError.textContent = '';
    }

    drawBookNote(s);
    var kept = keepBox(s);
    var card = kept || doc.querySelector('.export-card');
    var copy = kept ? $('kd-keep-copy') : $('export-copy');
    var status = kept ? $('kd-keep-status') : $('export-status');
    if (card && copy) {
      // Saved, then let go by the service: the file stays where it was saved,
      // but there is nothing to download again.
      var savedGone = s.state === 'delivered' && !!(s.master && s.master.gone);
      var afterPayment = !savedGone && (s.state === 'paid' || s.state === 'delivering' || s.state === 'delivered');
      var gone = !kept && !afterPayment && !savedGone ? ownGone(s) : null;
      if (drawWhatWas(!!gone || savedGone)) fitAfterPanelChange();
      var copyText = gone ? keptCopy(gone) : savedGone ? TEXT.savedGone : !afterPayment ? TEXT.unpaid : s.state === 'delivered' ? TEXT.saved : TEXT.paid;
      if (kept) copyText = TEXT.notShown + ' ' + copyText;
      if (copy.textContent !== copyText) copy.textContent = copyText;
      var button = $('kd-download');
      if (afterPayment) {
        if (!button) {
          button = makeButton('kd-download', 'Download master', 'button primary');
          button.addEventListener('click', startDownload);
        }
        // One button, in the card on screen.
        if (button.parentNode !== card) {
          if (status && status.parentNode === card) card.insertBefore(button, status);
          else card.appendChild(button);
        }
        var pct = Math.round((Number(s.progress) || 0) * 100);
        var delivering = s.state === 'delivering';
        var asking = !delivering && !!(s.delivery && s.delivery.checking);
        setDownloadLabel(button, downloadLabel(delivering, asking, pct), ownMasterName(s));
        setBusy(button, delivering || asking);
        button.hidden = false;
        if (status) {
          var statusText = delivering ? 'Saving your master\u2026 ' + pct + '%' : (s.error || downloadError || (keepPaidSaid ? KEEP_PAID : ''));
          if (status.textContent !== statusText) status.textContent = statusText;
        }
      } else {
        if (button) button.hidden = true;
        if ((gone || savedGone) && status && status.textContent) status.textContent = '';
        // A checkout left while the payment site could not be asked: the
        // session keeps checking, and the card says so until it can.
        if (status && !kept && !gone && !savedGone) {
          var down = !!(s.payment && s.payment.siteUnreachable) && (s.state === 'ready' || s.state === 'checkout');
          if (down && status.textContent !== SITE_DOWN) status.textContent = SITE_DOWN;
          else if (!down && status.textContent === SITE_DOWN) status.textContent = '';
        }
      }
      // What is written here (the download button, a status line) changes
      // the card's height, and no step change follows to fit the page again.
      var height = card.offsetHeight;
      if (height !== cardHeight) {
        cardHeight = height;
        fitAfterPanelChange();
      }
    }
    fitWhenNoticesMove();
    drawSavedBar(s);
  }

  // The notices under the flow grow and shrink with what they say (a kept
  // master's status line, a note's text, the studio's error line), and no
  // step change follows to fit the page again.
  var NOTICES = ['kd-keep', 'kd-book-note', 'kd-book-write', 'kd-short', 'studio-error'];
  var noticesHeight = -1;
  function fitWhenNoticesMove() {
    var height = 0;
    NOTICES.forEach(function (id) {
      var el = $(id);
      if (el) height += el.offsetHeight;
    });
    if (height === noticesHeight) return;
    noticesHeight = height;
    fitAfterPanelChange();
  }

  // Content changes arrive in batches while the site redraws; draw once per batch.
  var deliveryQueued = false;
  function queueDelivery() {
    if (deliveryQueued) return;
    deliveryQueued = true;
    root.queueMicrotask(function () {
      deliveryQueued = false;
      drawDelivery();
    });
  }

  // ---- Fitting the flow into the window -------------------------------------

  // Each step's tighter arrangements, in the order tried (data-kd-tight).
  var TIGHTER = { results: ['', 'compact'], upload: [''], settings: [''] };
  var K_STEPS = [1, 0.97, 0.94, 0.91, 0.88, 0.85, 0.82, 0.79, 0.76, 0.74, 0.72, 0.7, 0.68];
  // How near the largest disc that fits the search comes, in px.
  var DISC_STEP = 6;
  var lastFitLine = '';

  function overflowPx() {
    return Math.max(0, html.scrollHeight - root.innerHeight);
  }

  function setPair(disc, k) {
    html.style.setProperty('--kd-disc', disc + 'px');
    html.style.setProperty('--kd-k', String(k));
    return overflowPx() <= 0;
  }

  // The largest disc and scale at which the page fits, between `smallest`
  // and `largest`; left set on the page, with what still overflows. Every
  // try is a layout of the whole page, and a fit mostly runs on a page that
  // has not changed since the last (a fit follows each change several times
  // over): so the search starts from the answer this arrangement had last
  // time and goes on only where that answer no longer holds.
  var lastPlaced = {};
  function largestK(smallest, from) {
    var i = from;
    if (setPair(smallest, K_STEPS[i])) {
      while (i > 0 && setPair(smallest, K_STEPS[i - 1])) i--;
      return K_STEPS[i];
    }
    while (i < K_STEPS.length - 1) {
      if (setPair(smallest, K_STEPS[++i])) return K_STEPS[i];
    }
    return K_STEPS[K_STEPS.length - 1];
  }
  function largestDisc(smallest, largest, k, was) {
    // The last disc still holds where it fits and one step larger does not.
    if (was >= smallest && was < largest && setPair(was, k) && !setPair(Math.min(was + DISC_STEP, largest), k)) return was;
    if (setPair(largest, k)) return largest;
    if (!setPair(smallest, k)) return smallest;
    var lo = smallest;
    var hi = largest;
    while (hi - lo > DISC_STEP) {
      var mid = Math.round((lo + hi) / 2);
      if (setPair(mid, k)) lo = mid; else hi = mid;
    }
    return lo;
  }
  function place(arrangement, smallest, largest) {
    var was = lastPlaced[arrangement] || { k: K_STEPS[0], disc: largest };
    var from = Math.max(0, K_STEPS.indexOf(was.k));
    var k = largestK(smallest, from);
    var disc = largestDisc(smallest, largest, k, k === was.k ? was.disc : -1);
    setPair(disc, k);
    lastPlaced[arrangement] = { k: k, disc: disc };
    return { disc: disc, k: k, overflow: overflowPx() };
  }

  function fit() {
    var s = step() || 'upload';
    var W = root.innerWidth;
    var H = root.innerHeight - TOP_BAR;
    var results = s === 'results';
    var largest = Math.round(Math.min(results ? 330 : 440,
      H * (results ? 0.5 : s === 'processing' ? 0.56 : 0.66),
      W * (results ? 0.22 : 0.32)));
    var smallest = results ? 140 : s === 'processing' ? 170 : 190;

    // A step with notices under it may not fit a short window even at the
    // smallest type: then it is laid out tighter. The results leave the disc
    // out and put the master card in one row, and where that is still too
    // tall, go compact (the summary beside the comparison); the file and
    // settings steps put the notices under the disc, beside the panel. Each
    // arrangement is kept only where it overflows less than the one before.
    html.removeAttribute('data-kd-tight');
    var chosen = place(s, smallest, largest);
    var layout = '';
    var tighter = TIGHTER[s];
    if (tighter) {
      for (var i = 0; i < tighter.length && chosen.overflow > 0; i++) {
        html.setAttribute('data-kd-tight', tighter[i]);
        var placed = place(s + ' ' + (tighter[i] || 'tight'), smallest, largest);
        if (placed.overflow >= chosen.overflow) continue;
        chosen = placed;
        layout = tighter[i] || 'tight';
      }
      if (layout) html.setAttribute('data-kd-tight', layout === 'tight' ? '' : layout);
      else html.removeAttribute('data-kd-tight');
      setPair(chosen.disc, chosen.k);
    }
    var ok = overflowPx() <= 0;
    html.setAttribute('data-kd-fit', ok ? 'ok' : 'overflow');
    var line = s + ' ' + W + 'x' + root.innerHeight + ' disc=' + chosen.disc + ' k=' + chosen.k + ' overflow=' + overflowPx() +
      (layout ? ' ' + layout : '');
    if (line !== lastFitLine) {
      lastFitLine = line;
      native.log('fit: ' + line);
    }
    return ok;
  }

  // The document carries data-kd-fit-due while a fit is still to run, so
  // that whoever reads data-kd-fit can wait for the last one.
  var fitsDue = new Set();
  function fitLater(ms) {
    var id = root.setTimeout(function () {
      fitsDue.delete(id);
      fit();
      if (!fitsDue.size) html.removeAttribute('data-kd-fit-due');
    }, ms);
    fitsDue.add(id);
    html.setAttribute('data-kd-fit-due', '');
    return id;
  }
  function cancelFit(id) {
    root.clearTimeout(id);
    fitsDue.delete(id);
  }

  var fitTimers = [];
  function fitSeries() {
    fitTimers.forEach(cancelFit);
    fitTimers = [0, 80, 300, 800, 1600].map(fitLater);
  }

  var resizeTimer = 0;
  function fitAfterResize() {
    cancelFit(resizeTimer);
    resizeTimer = fitLater(40);
  }

  var panelTimer = 0;
  function fitAfterPanelChange() {
    cancelFit(panelTimer);
    panelTimer = fitLater(30);
  }

  // ---- A page loaded again ------------------------------------------------------

  // The session outlives its page: a page loaded again (its browser process
  // was replaced) is handed the session's track as a file opened from the
  // system, and where the session holds a master the page shows it as it
  // was: the results with the preview, numbers and settings, the checkout
  // step while that is open, the download button once paid. The site is
  // driven the way it brings a master back itself: the track goes to its
  // loader, the master into its session and audio engine, and the master
  // route is drawn again, which opens on the session's result.
  var SHOWS_MASTER = { ready: true, checkout: true, paid: true, delivering: true, delivered: true };
  var showing = null;

  // New files wait while the page brings the session back.
  function whenShown(fn) {
    if (showing) showing.then(fn);
    else fn();
  }

  function siteReady() {
    return new Promise(function (resolve) {
      var watch = new root.MutationObserver(check);
      function check() {
        if (body.getAttribute('data-ready') !== 'true') return;
        watch.disconnect();
        resolve();
      }
      watch.observe(body, { attributes: true, attributeFilter: ['data-ready'] });
      check();
    });
  }

  function nextRoute() {
    return new Promise(function (resolve) {
      doc.addEventListener('kestrune:route', function () { resolve(); }, { once: true });
    });
  }

  // The session's master as the site's result of `file`, in the site's
  // session and audio engine as a run leaves it; then the route again.
  async function showMaster(file, s) {
    var audio = root.KestruneAudio;
    var site = root.KestruneSession;
    var original = audio.getState().sources.original;
    var preview = {};
    var suggested = audio.suggestPreview() || {};
    Object.keys(suggested).forEach(function (k) { preview[k] = suggested[k]; });
    preview.sourceDuration = original.duration;
    var back = await root.KestruneMasterBackend.resultOfSession(s, file, preview);
    var pv = back.result.preview;
    await audio.load(pv.audio, 'master', { sourceOffset: pv.sourceStart });
    var clip = await root.KestruneFiles.wav(file, { start: pv.sourceStart, duration: pv.duration });
    await audio.useClip('original', clip, pv.sourceStart);
    if (site.file !== file) return;

    var settings = s.settings || {};
    Object.keys(settings).forEach(function (k) { site.settings[k] = settings[k]; });
    back.result.sourceRevision = site.revision;
    site.results.master = back.result;
    site.receipt = back.receipt;
    var drawn = nextRoute();
    root.dispatchEvent(new root.PopStateEvent('popstate', { state: root.history.state }));
    await drawn;
    if (step() !== 'results') throw new Error('the results did not come back');

    // An open checkout: its dialog again, waiting for the payment as before.
    if (sessionState().state === 'checkout' && $('checkout-open')) {
      $('checkout-open').click();
      var confirm = $('confirm-checkout');
      if (confirm && !confirm.disabled) confirm.click();
      drawCheckoutWait(sessionState());
    }
    native.log('page shows the session again: ' + sessionState().state + ' ' + file.name);
  }

  // The session keeps its master all the same; the page says so.
  var NOT_SHOWN = 'Your master could not be shown again. It is kept while Kestrune Master stays open.';
  function notShown(e) {
    native.log('page could not show the session again: ' + messageOf(e));
    masterNotShown = true;
    showError(NOT_SHOWN);
    queueDelivery();
  }

  // A master still being made is shown once it is, while the page still
  // shows its track and nothing else was started meanwhile.
  function showWhenMade(file) {
    native.waitFor(function (now) { return now.state !== 'mastering' ? now : undefined; }).then(function (now) {
      var site = root.KestruneSession;
      if (!SHOWS_MASTER[now.state] || step() !== 'upload' || !site || site.file !== file) return undefined;
      return showMaster(file, now);
    }).catch(notShown);
  }

  async function bringBack(open, state) {
    var file = await readImport(open);
    await siteReady();
    var taken = giveSite(file);
    if (!taken || !(await taken)) throw new Error('the track was not taken again');
    if (state === 'mastering') showWhenMade(file);
    else await showMaster(file, sessionState());
  }

  // What the start-up state holds, however the page came to be loaded: the
  // session's track (`track`) comes back with its master where the session
  // has one; a file handed over meanwhile (`open`, another id) is a new track,
  // taken in its place where one would be taken now (the old master is not
  // shown first), else turned down beside what the session holds.
  function showSessionAgain(answer) {
    var s = (answer && answer.session) || {};
    var track = answer && answer.track && answer.track.id ? answer.track : null;
    var open = answer && answer.open && answer.open.id && (!track || answer.open.id !== track.id) ? answer.open : null;
    var holdsMaster = (SHOWS_MASTER[s.state] && s.master) || s.state === 'mastering';

    if (open && !refusal()) {
      leaveSavedMaster();
      openWhenReady(open);
      return;
    }

    if (holdsMaster && track) {
      showing = bringBack(track, s.state).catch(notShown).then(function () {
        showing = null;
        queueDelivery();
      });
    } else if (holdsMaster) {
      // Nothing to show it with: the track's file is gone.
      notShown(new Error('the track is no longer there'));
    } else if (track) {
      openWhenReady(track);
    }

    if (open) {
      whenShown(function () {
        var why = refusal();
        if (why) refuse(open.name, why);
        else openWhenReady(open);
      });
    }
  }

  // ---- Wiring ---------------------------------------------------------------

  html.classList.add('kd-app');

  doc.addEventListener('click', pickFile, true);
  doc.addEventListener('click', onLinkClick, true);
  // "New master" would drop an unsaved paid master and leave the session
  // refusing every new file, the download button gone with the results;
  // "Adjust" leads to mastering again, which puts an unpaid master in its
  // place (the user would pay twice).
  doc.addEventListener('click', function (event) {
    var target = event.target;
    var hit = target && target.closest ? target.closest('#new-result, #adjust-result') : null;
    if (!hit) return;
    if (holdsUnsavedMaster()) {
      event.preventDefault();
      event.stopPropagation();
      refuse(hit.id === 'new-result' ? 'New master' : 'Adjust', KEEP_PAID);
      return;
    }
    if (hit.id === 'new-result') {
      leaveSavedMaster();
      // The track is closed: a copy still on its way is no one's.
      newTake();
    }
  }, true);
  doc.addEventListener('change', onFileChange, true);
  root.addEventListener('dragover', onDragOver);
  root.addEventListener('dragleave', onDragLeave);
  root.addEventListener('drop', onDrop);
  doc.addEventListener('drop', onDropOnZone, true);
  root.addEventListener('resize', fitAfterResize);

  // A payment the session found after the page stopped waiting for it (the
  // checkout dialog was closed, and the session checked the payment once
  // more, or the next checkout found the earlier one paid in the browser, or
  // the 3-second check found a page left earlier paid): the site takes it as
  // from its own checkout, with the results drawn again as paid. While the
  // dialog is open, the site's own checkout takes it.
  var stateBefore = '';
  function takeUpPayment(s) {
    var from = stateBefore;
    stateBefore = s.state;
    // Only a payment the session found for the master on screen: at the end
    // of a checkout, or by the 3-second check while the master was ready.
    if (from !== 'checkout' && !(from === 'ready' && s.state === 'paid')) return;
    var site = root.KestruneSession;
    var result = site && site.results ? site.results.master : null;
    var dialog = $('checkout-dialog');
    if (!result || (dialog && dialog.open) || step() !== 'results') return;
    if (site.receipt && site.receipt.resultId === result.id) return;
    var back = root.KestruneMasterBackend;
    var receipt = back && typeof back.receiptOf === 'function' ? back.receiptOf(s, result.id) : null;
    if (!receipt) return;
    site.receipt = receipt;
    native.log('page takes up the payment found after its checkout ended');
    root.dispatchEvent(new root.PopStateEvent('popstate', { state: root.history.state }));
  }

  native.on('masterState', function (s) {
    dropStaleRefusal();
    drawPill();
    drawCheckoutWait(s && typeof s === 'object' ? s : sessionState());
    if (s && typeof s === 'object') takeUpPayment(s);
    drawDelivery();
  });

  // A file read back before the site's first route waits for it there.
  var pendingOpen = null;
  function openWhenReady(answer) {
    if (!answer || !answer.id || offered.has(answer.id)) return;
    var reading = readImport(answer);
    if (body.getAttribute('data-ready') === 'true') offer(reading);
    else pendingOpen = reading;
  }

  native.on('masterOpenFile', function (answer) {
    var name = (answer && answer.name) || 'a file';
    // The page host turned it down itself and logged why.
    if (answer && answer.error) { refuse(name, answer.error, true); return; }
    whenShown(function () {
      if (busy()) { refuse(name, refusal()); return; }
      if (body.getAttribute('data-ready') === 'true' && answer && answer.id && !offered.has(answer.id)) returnToUpload();
      openWhenReady(answer);
    });
  });

  doc.addEventListener('kestrune:route', function () {
    drawPill();
    fitSeries();
    if (pendingOpen) {
      var reading = pendingOpen;
      pendingOpen = null;
      offer(reading);
    }
  });

  new root.MutationObserver(function () {
    dropStaleRefusal();
    drawPill();
    queueDelivery();
    fitSeries();
  }).observe(body, { attributes: true, attributeFilter: ['data-step', 'class'] });

  // The A/B switch is made by the studio after this script runs, and made
  // anew on each visit of the route, so its `hidden` is watched from the
  // body down rather than on the element found at start.
  var FIT_SHOWN = ['studio-panel', 'compare-controls', 'track-stage'];
  var panelWatch = new root.MutationObserver(function (records) {
    for (var i = 0; i < records.length; i++) {
      var r = records[i];
      if (r.type === 'childList' || FIT_SHOWN.indexOf(r.target.id) >= 0) { fitAfterPanelChange(); return; }
    }
  });
  var panel = $('studio-panel');
  if (panel) panelWatch.observe(panel, { childList: true });
  panelWatch.observe(body, { subtree: true, attributes: true, attributeFilter: ['hidden'] });

  new root.MutationObserver(queueDelivery).observe(body, { childList: true, subtree: true });

  native.ready.then(function (answer) {
    showSessionAgain(answer);
    drawPill();
    drawCheckoutWait(sessionState());
    drawDelivery();
  });

  root.setInterval(drawPill, 700);
  logTakenTracks();
  watchStudioTrack();
  // From here the studio's own controls answer: the log says when a person
  // (or a test standing in for one) can first use the page.
  siteReady().then(function () { native.log('page ready: ' + (step() || 'upload')); });
  fitSeries();
  if (doc.fonts && doc.fonts.ready) doc.fonts.ready.then(fit);

  root.KestruneMasterApp = Object.freeze({
    handToSite: handToSite,
    openImport: openImport,
    fit: fit,
    placeWords: placeWords
  });
})(typeof window !== 'undefined' ? window : globalThis);
