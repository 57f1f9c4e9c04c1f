'use strict';
// The secrets of a call (the password it sent, the credentials of the endpoint's URL), kept out
// of every text the package writes into an error's message, as the library keeps them out of
// LastErrorText (src/client/secret_mask.cpp): a server's error page may quote the request as it
// was (JSON), as form data, URL-encoded or HTML-escaped, so a secret is found in any of those
// spellings, even mixed byte by byte, and each place it stands is replaced by "***".

const MASK = '***';
// Past this length a secret is looked for as it is only (each byte's spellings would make the
// search costly, and no page is expected to re-encode such a text byte by byte).
const LONGEST_SPELLED = 64;
const LONGEST_BYTE_SPELLING = 6; // \u00XX
const JSON_SHORT = new Map([[0x22, 0x22], [0x5c, 0x5c], [0x2f, 0x2f], [0x62, 0x08], [0x66, 0x0c], [0x6e, 0x0a],
  [0x72, 0x0d], [0x74, 0x09]]);
const HTML_NAMED = [['&quot;', 0x22], ['&amp;', 0x26], ['&lt;', 0x3c], ['&gt;', 0x3e], ['&apos;', 0x27]]
  .map(([name, byte]) => [Buffer.from(name), byte]);

function hexValue(c) {
  if (c >= 0x30 && c <= 0x39) return c - 0x30;
  if (c >= 0x41 && c <= 0x46) return c - 0x37;
  if (c >= 0x61 && c <= 0x66) return c - 0x57;
  return -1;
}

function hexByte(text, at) {
  if (at + 1 >= text.length) return -1;
  const high = hexValue(text[at]);
  const low = hexValue(text[at + 1]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

function startsWith(text, at, prefix) {
  return text.length - at >= prefix.length && text.compare(prefix, 0, prefix.length, at, at + prefix.length) === 0;
}

// The lengths of the spellings of `byte` at text[at], one way each (0 where not spelled so).
function spellings(text, at, byte) {
  const found = [];
  const c = text[at];
  if (c === byte) found.push(1);
  if (c === 0x2b && byte === 0x20) found.push(1); // form data's blank
  if (c === 0x25 && hexByte(text, at + 1) === byte) found.push(3); // %XX
  if (c === 0x5c && at + 1 < text.length) { // a JSON escape
    if (JSON_SHORT.get(text[at + 1]) === byte) found.push(2);
    if (byte < 0x80 && text[at + 1] === 0x75 && text[at + 2] === 0x30 && text[at + 3] === 0x30
      && hexByte(text, at + 4) === byte) found.push(6);
  }
  if (c === 0x26) { // HTML: &quot; and the like, &#NN; &#xHH;
    for (const [name, named] of HTML_NAMED) if (named === byte && startsWith(text, at, name)) found.push(name.length);
    if (text[at + 1] === 0x23 && byte < 0x80) {
      const hex = text[at + 2] === 0x78 || text[at + 2] === 0x58;
      let i = at + (hex ? 3 : 2);
      const from = i;
      let value = 0;
      while (i < text.length && i < from + 3) {
        const digit = hex ? hexValue(text[i]) : (text[i] >= 0x30 && text[i] <= 0x39 ? text[i] - 0x30 : -1);
        if (digit < 0) break;
        value = value * (hex ? 16 : 10) + digit;
        i += 1;
      }
      if (i > from && text[i] === 0x3b && value === byte) found.push(i + 1 - at);
    }
  }
  return found;
}

// The length of a spelling of secret[from..] at text[at], or 0.
function spelledAt(text, at, secret, from) {
  for (const length of spellings(text, at, secret[from])) {
    if (from + 1 === secret.length) return length;
    const rest = spelledAt(text, at + length, secret, from + 1);
    if (rest !== 0) return length + rest;
  }
  return 0;
}

class SecretMask {
  #secrets = [];

  /** A secret (a string, or a Buffer of its bytes), as it is and as a JSON string holds it. */
  add(secret) {
    if (secret === undefined || secret === null) return this;
    const bytes = Buffer.isBuffer(secret) ? secret : Buffer.from(secret);
    if (bytes.length === 0) return this;
    const text = bytes.toString('utf8');
    for (const spelling of [bytes, Buffer.from(JSON.stringify(text).slice(1, -1))]) {
      if (spelling.length > 0 && !this.#secrets.some((known) => known.equals(spelling))) this.#secrets.push(spelling);
    }
    return this;
  }

  /** The password of a URL's user:password@, as written and decoded, and as Basic authentication sends it. */
  addCredentialsOf(url) {
    const match = /^[A-Za-z][A-Za-z0-9+.-]*:\/\/([^/?#]*)@/.exec(url);
    if (!match) return this;
    const userinfo = match[1];
    const colon = userinfo.indexOf(':');
    if (colon === -1) return this;
    const user = userinfo.slice(0, colon);
    const password = userinfo.slice(colon + 1);
    if (password === '') return this;
    let decodedUser = user;
    let decoded = password;
    try {
      decodedUser = decodeURIComponent(user);
      decoded = decodeURIComponent(password);
    } catch { /* as written */ }
    this.add(decoded).add(password).add(Buffer.from(`${decodedUser}:${decoded}`).toString('base64'));
    return this;
  }

  /** The "Password" members (at any depth) of a request text; for one that is not JSON, each quoted text after a "Password" key. */
  addPasswordsOf(request) {
    const text = request.toString('utf8');
    if (!text.includes('"Password"')) return this;
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch {
      for (const match of text.matchAll(/"Password"[\s:]*"((?:[^"\\]|\\.)*)/g)) this.add(match[1]);
      return this;
    }
    const walk = (value) => {
      if (Array.isArray(value)) value.forEach(walk);
      else if (value && typeof value === 'object') {
        for (const [key, member] of Object.entries(value)) {
          if (key === 'Password' && typeof member === 'string') this.add(member);
          walk(member);
        }
      }
    };
    walk(parsed);
    return this;
  }

  /** The most characters a secret can take in a text, in its longest spelling. */
  longestSpelling() {
    let longest = 0;
    for (const secret of this.#secrets) {
      longest = Math.max(longest, secret.length > LONGEST_SPELLED ? secret.length : secret.length * LONGEST_BYTE_SPELLING);
    }
    return longest;
  }

  /** `text` with every spelling of every secret replaced by "***". */
  apply(text) {
    if (this.#secrets.length === 0 || text === '') return text;
    const bytes = Buffer.from(text);
    const pieces = [];
    let kept = 0;
    let at = 0;
    while (at < bytes.length) {
      let longest = 0;
      for (const secret of this.#secrets) {
        const length = secret.length > LONGEST_SPELLED
          ? (startsWith(bytes, at, secret) ? secret.length : 0) : spelledAt(bytes, at, secret, 0);
        longest = Math.max(longest, length);
      }
      if (longest > 0) {
        pieces.push(bytes.subarray(kept, at), Buffer.from(MASK));
        at += longest;
        kept = at;
      } else {
        at += 1;
      }
    }
    if (pieces.length === 0) return text;
    pieces.push(bytes.subarray(kept));
    return Buffer.concat(pieces).toString('utf8');
  }
}

module.exports = { SecretMask, MASK };
