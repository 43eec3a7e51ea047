'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { setup, timeTest } = require('./rig');

test('content page modules in Chromium', { timeout: 600000 }, async (t) => {
  timeTest(t, 600000);
  let ticketStatus = 500;
  const tickets = [];
  const rig = await setup(t, {
    handlers: {
      'api/support/tickets': (req, res, body) => {
        tickets.push(JSON.parse(body.toString('utf8')));
        res.writeHead(ticketStatus, { 'Content-Type': 'application/json' });
        res.end('{}');
      }
    }
  });
  const page = await rig.open();
  await page.evaluate(() => { document.getElementById('page-content').innerHTML = KestrunePages.contact; });

  async function submit(fields) {
    await page.evaluate((f) => {
      const form = document.getElementById('support-form');
      form.removeAttribute('data-mailto');
      for (const [k, v] of Object.entries(f)) form.elements[k].value = v;
    }, fields);
    await page.click('#support-form [type="submit"]');
  }
  const status = () => page.textContent('.support-status');

  await t.test('the form asks for a message and an address first', async () => {
    await submit({ name: '', email: 'me@example.test', message: '   ' });
    assert.equal(await status(), 'Write a short message first.');
    await submit({ name: '', email: 'not-an-address', message: 'Hello' });
    assert.equal(await status(), 'Add the email you want the reply sent to.');
    assert.equal(tickets.length, 0);
  });

  await t.test('a failing ticket service falls back to mail; user text stays text', async () => {
    await page.click('.topic-button');
    await page.click('[role="option"][data-value="Something is broken"]');
    const hostile = '<img src=x onerror="window.__owned=1">';
    await submit({ name: hostile, email: 'me@example.test', message: `Broken <b>bold</b>\nsecond line` });
    await page.waitForFunction(() => document.getElementById('support-form').hasAttribute('data-mailto'));
    assert.equal(await status(),
      'The ticket service is not connected yet, so your mail app opens with the message ready. If nothing happens, write to support@kestrune.example.');
    const href = await page.getAttribute('#support-form', 'data-mailto');
    const url = new URL(href);
    assert.equal(url.protocol, 'mailto:');
    assert.equal(url.pathname, 'support@kestrune.example');
    assert.equal(url.searchParams.get('subject'), 'Kestrune support \u00b7 Something is broken');
    assert.equal(url.searchParams.get('body'),
      `Topic: Something is broken\nName: ${hostile}\nReply to: me@example.test\n\nBroken <b>bold</b>\nsecond line`);
    const last = tickets[tickets.length - 1];
    assert.deepEqual(Object.keys(last), ['topic', 'name', 'email', 'message', 'page', 'sentAt']);
    assert.equal(last.topic, 'Something is broken');
    assert.equal(last.page, '/index.html');
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assert.equal(await page.locator('#page-content img').count(), 0);
    assert.equal(await page.isEnabled('#support-form [type="submit"]'), true);
  });

  await t.test('an answering ticket service confirms and resets the form', async () => {
    ticketStatus = 200;
    await submit({ name: 'Ada', email: 'ada@example.test', message: 'Thanks' });
    await page.waitForFunction(() => /^Ticket sent/.test(document.querySelector('.support-status').textContent));
    assert.equal(await status(), 'Ticket sent. We reply to ada@example.test, typically within one business day.');
    assert.equal(await page.inputValue('#support-form [name="message"]'), '');
  });

  await t.test('the topic picker follows the keyboard', async () => {
    await page.focus('.topic-button');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.isVisible('[role="listbox"]'), true);
    await page.keyboard.press('End');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    const picked = await page.evaluate(() => {
      const p = document.querySelector('[data-topic-picker]');
      return [p.dataset.value, p.dataset.tone, document.activeElement.className, document.querySelector('[role="listbox"]').hidden];
    });
    assert.deepEqual(picked, ['Something is broken', 'coral', 'topic-button', true]);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('[role="listbox"]'), false);
  });

  await t.test('the how-it-works stages follow the scroll', async () => {
    const out = await page.evaluate(async () => {
      document.getElementById('page-content').innerHTML = '<div id="disc-home"><canvas id="brain"></canvas></div>' +
        KestrunePages['how-it-works'] + '<div style="height:3000px"></div>';
      KestruneWhy.mount();
      const inSlot = document.getElementById('brain').parentNode.id;
      const readoutBefore = document.querySelector('[data-why-readout]').textContent;
      const last = document.querySelectorAll('.why-stage')[5];
      // The site scrolls smoothly; jump at once here.
      window.scrollTo({ top: last.getBoundingClientRect().top + window.scrollY, behavior: 'instant' });
      // The stages follow in the frame after the scroll; a few frames at most.
      const section = document.querySelector('[data-why-stages]');
      for (let frame = 0; frame < 30 && !section.hasAttribute('data-complete'); frame++) {
        await new Promise((r) => requestAnimationFrame(r));
      }
      const result = {
        inSlot, readoutBefore, readout: document.querySelector('[data-why-readout]').textContent,
        complete: section.hasAttribute('data-complete'), engaged: section.hasAttribute('data-engaged'),
        progress: section.style.getPropertyValue('--stage-progress')
      };
      KestruneWhy.unmount();
      result.home = document.getElementById('brain').parentNode.id;
      return result;
    });
    assert.equal(out.inSlot, 'brain-slot');
    assert.equal(out.home, 'disc-home');
    assert.match(out.readoutBefore, /^STAGE 0\d \/ 06$/);
    assert.equal(out.readout, 'STAGE 06 / 06');
    assert.equal(out.complete, true);
    assert.equal(out.engaged, true);
    assert.match(out.progress, /^\d\.\d{4}$/);
  });

  await t.test('a shown page reveals its blocks as they scroll in; without the reveal it is readable at once', async () => {
    // Opacity of every reveal block of a page, after its fade has run.
    const opacities = () => page.evaluate(async () => {
      const blocks = [...document.querySelectorAll('#page-content [data-reveal], #page-content [data-rise]')];
      const fades = blocks.flatMap((el) => el.getAnimations()).filter((a) => a instanceof CSSTransition);
      await Promise.all(fades.map((a) => a.finished.catch(() => {})));
      return blocks.map((el) => Number(getComputedStyle(el).opacity));
    });
    for (const key of ['home', 'pricing', 'about', 'blog', 'contact', 'privacy', 'terms']) {
      await page.evaluate((k) => {
        window.scrollTo({ top: 0, behavior: 'instant' });
        document.getElementById('page-content').innerHTML = KestrunePages[k] + '<div style="height:3000px"></div>';
        KestrunePages.reveal(document.getElementById('page-content'));
      }, key);
      await page.waitForFunction(() => document.querySelector('#page-content [data-reveal], #page-content [data-rise]').hasAttribute('data-shown'));
      const first = await opacities();
      assert.equal(first[0], 1, `${key}: the top of the page shows`);
      // Read down the page as a person would.
      for (let i = 0; ; i++) {
        const more = await page.evaluate((n) => {
          const block = document.querySelectorAll('#page-content [data-reveal], #page-content [data-rise]')[n];
          if (block) block.scrollIntoView({ behavior: 'instant', block: 'center' });
          return !!block;
        }, i);
        if (!more) break;
        await page.waitForFunction((n) => document.querySelectorAll('#page-content [data-reveal], #page-content [data-rise]')[n].hasAttribute('data-shown'), i);
      }
      assert.ok((await opacities()).every((o) => o === 1), `${key}: every block shows once scrolled past`);
    }
    assert.equal((await page.evaluate(() => Object.keys(KestrunePages))).includes('reveal'), false, 'the page texts stay the only keys');

    // Shown without the reveal: nothing waits hidden.
    await page.evaluate(() => { document.getElementById('page-content').innerHTML = KestrunePages.pricing; });
    assert.ok((await opacities()).every((o) => o === 1));

    // Reduced motion, and a browser without IntersectionObserver: shown at once.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const reduced = await page.evaluate(() => {
      document.getElementById('page-content').innerHTML = KestrunePages.about;
      KestrunePages.reveal();
      return [...document.querySelectorAll('#page-content [data-reveal]')].every((el) => el.hasAttribute('data-shown'));
    });
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    const noObserver = await page.evaluate(() => {
      const saved = window.IntersectionObserver;
      window.IntersectionObserver = undefined;
      try {
        document.getElementById('page-content').innerHTML = KestrunePages.blog;
        KestrunePages.reveal();
      } finally { window.IntersectionObserver = saved; }
      return [...document.querySelectorAll('#page-content [data-reveal]')].every((el) => el.hasAttribute('data-shown') && !el.hasAttribute('data-reveal-wait'));
    });
    assert.deepEqual([reduced, noObserver], [true, true]);
    assert.ok((await opacities()).every((o) => o === 1));
  });

  assert.equal(page.lastError, undefined);
});
