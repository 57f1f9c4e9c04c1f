'use strict';
// An HTTP status of 400 or above wins over a body that is not JSON: nginx's own 502 page (its
// upstream down), `return 503;` and `return 429;` give HttpError with the status and the page's
// text; a 2xx reply that is not JSON stays BadReply. And no message of the package shows the
// password or the URL's credentials, also when the server's page quotes the request.
for (const name of Object.keys(process.env)) {
  if (name.toLowerCase().endsWith('_proxy')) delete process.env[name];
}
process.env.no_proxy = process.env.NO_PROXY = '*';
delete process.env.KESTROW_URL;
delete process.env.KESTROW_PASSWORD;

const assert = require('node:assert/strict');
const { test } = require('node:test');
const kestrow = require('..');
const { holdingServer, startNginx, freePort } = require('../testing/servers.js');

const { Client } = kestrow;

async function failure(call) {
  return call.then((value) => assert.fail(`resolved with ${JSON.stringify(value)}`), (error) => error);
}

test('nginx\'s 502, 503 and 429 pages give HttpError with the status and the page; a 2xx page that is not JSON, BadReply', async (t) => {
  const downPort = await freePort(); // nothing listens there: nginx answers 502 itself
  const upstream = await holdingServer({ delayMs: 0, reply: '<html><body>fine, but not JSON</body></html>' });
  t.after(upstream.close);
  const nginx = await startNginx(`
    location /down { proxy_pass http://127.0.0.1:${downPort}; }
    location /busy { return 503; }
    location /slow-down { return 429; }
    location /up { proxy_pass http://127.0.0.1:${upstream.port}; }`);
  t.after(nginx.stop);
  for (const [where, status, title] of [['/down', 502, '502 Bad Gateway'], ['/busy', 503, '503 Service Temporarily Unavailable'],
    ['/slow-down', 429, '429 Too Many Requests']]) {
    const c = new Client(nginx.url(where), { password: 'pw', timeoutMs: 10000 });
    const error = await failure(c.players());
    await c.close();
    assert.ok(error instanceof kestrow.HttpError, `${where}: ${error}`);
    assert.equal(error.code, 'KESTROW_HTTP');
    assert.equal(error.httpStatus, status);
    assert.equal(error.reply, null);
    assert.match(error.text, new RegExp(`<title>${title}</title>`), where);
    assert.ok(error.message.startsWith(`players ${nginx.url(where)}: HTTP ${status}: `), error.message);
    assert.match(error.message, new RegExp(title));
  }
  const c = new Client(nginx.url('/up'), { password: 'pw', timeoutMs: 10000 });
  const error = await failure(c.players());
  await c.close();
  assert.ok(error instanceof kestrow.BadReply && !(error instanceof kestrow.HttpError), String(error));
  assert.equal(error.httpStatus, 200);
  // A 401 page that is not JSON is a refused password all the same.
  const refusing = await holdingServer({ delayMs: 0, status: 401, reply: 'Unauthorized' });
  t.after(refusing.close);
  const wrong = await failure(new Client(refusing.url, { password: 'pw' }).players());
  assert.ok(wrong instanceof kestrow.WrongPassword, String(wrong));
  assert.equal(wrong.text, 'Unauthorized');
});

// Every way a page may quote a secret.
function spellings(secret) {
  return [secret, encodeURIComponent(secret), encodeURIComponent(secret).replace(/%20/g, '+'), JSON.stringify(secret).slice(1, -1),
    secret.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`), secret.replace(/&/g, '&amp;').replace(/"/g, '&quot;')];
}

test('no message shows the password or the URL\'s credentials, also when the page quotes the request', async (t) => {
  const password = 'S3cret "pass" & <more>';
  const plain = 'plainsecret42';
  const urlPassword = 'url-p@ss word';
  // Quotes the request body and the Authorization header every way, as a JSON reply (400) and as
  // a page that is not JSON (500, and 200).
  const quoting = (body, request) => {
    const quoted = spellings(body).join(' | ') + ` auth=${request.headers.authorization || ''} url=${request.url}`;
    return server.kind === 'json' ? JSON.stringify({ Again: [quoted, { Password: password }], Error: 'bad', Request: quoted }) : quoted;
  };
  const server = await holdingServer({ delayMs: 0, reply: quoting });
  t.after(server.close);
  const url = server.url.replace('http://', `http://admin:${encodeURIComponent(urlPassword)}@`);
  for (const [kind, status] of [['json', 400], ['page', 500], ['page', 200], ['json', 403]]) {
    server.kind = kind;
    server.status = status;
    for (const call of [(c) => c.players(), (c) => c.announce('hi', { password }), (c) => c.raw(JSON.stringify({ Password: password }))]) {
      const c = new Client(url, { password: plain });
      const error = await failure(call(c));
      await c.close();
      assert.ok(error instanceof kestrow.KestrowError, String(error));
      for (const text of [error.message, String(error), error.stack, error.url]) {
        for (const secret of [password, plain, urlPassword]) {
          for (const spelling of spellings(secret)) {
            assert.ok(!text.includes(spelling), `${kind} ${status}: the message shows ${JSON.stringify(spelling)}: ${text}`);
          }
        }
        assert.ok(!text.includes(Buffer.from(`admin:${urlPassword}`).toString('base64')), text);
      }
    }
  }
});
