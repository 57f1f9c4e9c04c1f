'use strict';
// JSON that keeps every digit of an integer: integers that a Number cannot hold exactly (outside
// Number.MIN_SAFE_INTEGER..MAX_SAFE_INTEGER) are read as BigInt and written back as their digits.

// A number value follows '[', ':' or ',' (or is the whole text); an integer of 16 digits or more
// may be one that a Number cannot hold. The library's replies are compact JSON: the first
// expression finds them there; the second, slower, lets blanks stand before the number too.
const LONG_INTEGER = /[[:,]-?\d{16,}(?![.eE\d])/g;
const SPACED_LONG_INTEGER = /[[:,][\x20\t\n\r]*-?\d{16,}(?![.eE\d])/g;
const WHOLE_LONG_INTEGER = /^[\x20\t\n\r]*(-?\d{16,})[\x20\t\n\r]*$/;
const NUMBER = /-?(?:0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/y;
const WHITESPACE = new Set([0x20, 0x09, 0x0a, 0x0d]);
// A surrogate without its partner: text that is not well-formed Unicode (no UTF-8 form).
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
// What stands for an exact integer while JSON.parse reads the text: a string that begins with
// U+0000 (written as its escape), which no string of the text holds when the text has no "\u0000" in it (a zero byte
// itself is no JSON).
const MARK = '"\\u0000';
const LARGEST_SAFE = String(Number.MAX_SAFE_INTEGER);
// What may stand before a quote that opens a string (NaN: the text's start).
const OPENING_QUOTE_AFTER = new Set([0x3a, 0x2c, 0x5b, 0x7b, 0x20, 0x09, 0x0a, 0x0d, NaN]);

function wellFormed(text) {
  return !LONE_SURROGATE.test(text);
}

// Whether the '"' at text[at] is escaped: after an odd number of backslashes.
function escaped(text, at) {
  let before = at - 1;
  while (before >= 0 && text.charCodeAt(before) === 0x5c) before -= 1;
  return (at - before - 1) % 2 === 1;
}

function unsafe(digits) {
  return !Number.isSafeInteger(Number(digits));
}

// Where the long integers outside strings that a Number cannot hold stand in the text, in its
// order: [start, end, start, end, ...] of their text (a sign and digits). Found by a regular
// expression (test() makes no match object), and kept when they stand outside strings: surely
// so when they follow a key ("ID":76561198000000002); otherwise as told by stepping from quote to
// quote with indexOf (at memchr's pace) since the last place known to be outside.
function longIntegers(text, expression = LONG_INTEGER) {
  expression.lastIndex = 0;
  const spans = [];
  let scanned = 0;
  let inString = false;
  while (expression.test(text)) {
    const end = expression.lastIndex;
    let start = end;
    while (start > 0 && isDigit(text.charCodeAt(start - 1))) start -= 1;
    const digits = end - start;
    if (text.charCodeAt(start - 1) === 0x2d) start -= 1;
    if (afterKey(text, start - 1)) {
      // Surely outside any string: no quote before it needs counting.
      inString = false;
      scanned = start;
    }
    for (let quote = text.indexOf('"', scanned); quote !== -1 && quote < start; quote = text.indexOf('"', scanned)) {
      if (!inString || !escaped(text, quote)) inString = !inString;
      scanned = quote + 1;
    }
    // 17 digits or more: past Number.MAX_SAFE_INTEGER (16 digits) always.
    if (inString || (digits === 16 && text.slice(end - 16, end) <= LARGEST_SAFE)) continue;
    spans.push(start, end);
  }
  return spans;
}

// Whether the ':' at text[at] surely stands after a key, outside strings: it follows a quote that
// is not escaped and that cannot be opening a string (an opening quote follows ':', ',', '[',
// '{', a blank, or nothing), so one that closes a string.
function afterKey(text, at) {
  if (text.charCodeAt(at) !== 0x3a || text.charCodeAt(at - 1) !== 0x22 || escaped(text, at - 1)) return false;
  return !OPENING_QUOTE_AFTER.has(text.charCodeAt(at - 2));
}

function isDigit(c) {
  return c >= 0x30 && c <= 0x39;
}

class Unpaired extends Error {}

// Gives each Number of a parsed text that is an integer a Number cannot hold the exact value of
// the text's long integer it was read from: they come in the same order, as JSON.parse keeps the
// text's order, except in an object with keys that are array indices (which JavaScript
// enumerates first) and for a number written otherwise (1e20). Either throws Unpaired, as does
// any disagreement between the two lists.
class Pairing {
  constructor(text, spans) {
    this.text = text;
    this.spans = spans;
    this.next = 0;
  }

  take(number) {
    const { spans, next } = this;
    if (next >= spans.length) throw new Unpaired();
    const exact = BigInt(this.text.slice(spans[next], spans[next + 1]));
    if (Number(exact) !== number) throw new Unpaired();
    this.next = next + 2;
    return exact;
  }

  walk(container) {
    if (Array.isArray(container)) {
      for (let i = 0; i < container.length; i += 1) {
        const item = container[i];
        if (typeof item === 'number') {
          if (!Number.isSafeInteger(item) && Number.isInteger(item)) container[i] = this.take(item);
        } else if (item !== null && typeof item === 'object') {
          this.walk(item);
        }
      }
      return;
    }
    const keys = Object.keys(container);
    if (keys.length > 0 && isDigit(keys[0].charCodeAt(0))) throw new Unpaired(); // perhaps an array index
    for (let i = 0; i < keys.length; i += 1) {
      const key = keys[i];
      const item = container[key];
      if (typeof item === 'number') {
        if (!Number.isSafeInteger(item) && Number.isInteger(item)) container[key] = this.take(item);
      } else if (item !== null && typeof item === 'object') {
        this.walk(item);
      }
    }
  }

  all(value) {
    if (value !== null && typeof value === 'object') this.walk(value);
    if (this.next !== this.spans.length) throw new Unpaired();
    return value;
  }
}

/**
 * JSON.parse, with every integer a Number cannot hold exactly read as a BigInt, at the cost of
 * little more than JSON.parse: JSON.parse reads the text, a scan finds the long integers outside
 * strings, and one walk gives each lossy Number the digits it was read from. (A reviver is called
 * for every value, three times JSON.parse's time, and Node 20's is given no source text.) Where
 * the walk cannot pair them surely, the text is read again with each long integer written as a
 * marked string of its digits, which is exact for any text.
 */
// (The text is the library's: compact. Where a long integer stands after a blank, which that text
// never has, only parseMarked finds it.)
function parse(text) {
  const found = longIntegers(text);
  if (found.length === 0) {
    const whole = WHOLE_LONG_INTEGER.exec(text);
    return whole !== null && unsafe(whole[1]) ? BigInt(whole[1]) : JSON.parse(text);
  }
  try {
    return new Pairing(text, found).all(JSON.parse(text));
  } catch (error) {
    if (!(error instanceof Unpaired)) throw error;
  }
  return parseMarked(text, longIntegers(text, SPACED_LONG_INTEGER));
}

// Exact for any text: each long integer (found with blanks let through) written as a marked
// string of its digits, JSON.parse, and a walk that stops at the last marked string.
function parseMarked(text, found) {
  if (found.length === 0) return parse(text);
  if (text.includes('\\u0000')) return new ExactParser(text).document();
  const pieces = [];
  let kept = 0;
  for (let i = 0; i < found.length; i += 2) {
    pieces.push(text.slice(kept, found[i]), MARK, text.slice(found[i], found[i + 1]), '"');
    kept = found[i + 1];
  }
  pieces.push(text.slice(kept));
  const value = JSON.parse(pieces.join(''));
  exact(value, found.length / 2);
  return value;
}

// Turns the marked strings inside `container` into BigInts; returns how many are left to find.
function exact(container, left) {
  if (Array.isArray(container)) {
    for (let i = 0; i < container.length && left > 0; i += 1) {
      const item = container[i];
      if (typeof item === 'string') {
        if (item.charCodeAt(0) === 0) {
          container[i] = BigInt(item.slice(1));
          left -= 1;
        }
      } else if (item !== null && typeof item === 'object') {
        left = exact(item, left);
      }
    }
    return left;
  }
  for (const key in container) {
    if (left === 0) break;
    const item = container[key];
    if (typeof item === 'string') {
      if (item.charCodeAt(0) === 0) {
        container[key] = BigInt(item.slice(1));
        left -= 1;
      }
    } else if (item !== null && typeof item === 'object') {
      left = exact(item, left);
    }
  }
  return left;
}

// The reference reader, used where a text holds "\u0000" (a string that could look marked).
class ExactParser {
  constructor(text) {
    this.text = text;
    this.at = 0;
  }

  document() {
    const value = this.value();
    this.skipSpace();
    if (this.at !== this.text.length) this.fail();
    return value;
  }

  fail() {
    throw new SyntaxError(`not JSON at position ${this.at}`);
  }

  skipSpace() {
    while (WHITESPACE.has(this.text.charCodeAt(this.at))) this.at += 1;
  }

  value() {
    this.skipSpace();
    const c = this.text[this.at];
    if (c === '{') return this.object();
    if (c === '[') return this.array();
    if (c === '"') return this.string();
    if (c === '-' || (c >= '0' && c <= '9')) return this.number();
    for (const [word, value] of [['true', true], ['false', false], ['null', null]]) {
      if (this.text.startsWith(word, this.at)) {
        this.at += word.length;
        return value;
      }
    }
    return this.fail();
  }

  // Opens with `open`, reads entries with `entry` until `close`, separated by commas.
  sequence(close, entry) {
    this.at += 1;
    this.skipSpace();
    if (this.text[this.at] === close) {
      this.at += 1;
      return;
    }
    for (;;) {
      entry();
      this.skipSpace();
      const c = this.text[this.at++];
      if (c === close) return;
      if (c !== ',') this.fail();
    }
  }

  object() {
    const result = {};
    this.sequence('}', () => {
      this.skipSpace();
      if (this.text[this.at] !== '"') this.fail();
      const key = this.string();
      this.skipSpace();
      if (this.text[this.at++] !== ':') this.fail();
      // An own property even for "__proto__", as JSON.parse makes it.
      Object.defineProperty(result, key, { value: this.value(), writable: true, enumerable: true, configurable: true });
    });
    return result;
  }

  array() {
    const result = [];
    this.sequence(']', () => result.push(this.value()));
    return result;
  }

  string() {
    let end = this.at + 1;
    for (;;) {
      const c = this.text.charCodeAt(end);
      if (Number.isNaN(c)) this.fail();
      if (c === 0x22) break;
      end += c === 0x5c ? 2 : 1;
    }
    const value = JSON.parse(this.text.slice(this.at, end + 1));
    this.at = end + 1;
    return value;
  }

  number() {
    NUMBER.lastIndex = this.at;
    const match = NUMBER.exec(this.text);
    if (!match) this.fail();
    this.at = NUMBER.lastIndex;
    const value = Number(match[0]);
    const integer = match[1] === undefined && match[2] === undefined;
    return integer && !Number.isSafeInteger(value) ? BigInt(match[0]) : value;
  }
}

// JSON text of a value for the library, as JSON.stringify writes it, but BigInt written as its
// digits, and what has no JSON form refused: NaN, infinities, text that is not well-formed
// Unicode, cycles. `refuse(message)` makes the error thrown.
function stringify(value, refuse) {
  const open = new Set();
  const write = (item, where) => {
    if (item !== null && typeof item === 'object' && typeof item.toJSON === 'function') item = item.toJSON();
    switch (typeof item) {
      case 'bigint':
        return item.toString();
      case 'number':
        if (!Number.isFinite(item)) throw refuse(`${where} is ${item}, which has no JSON form`);
        return JSON.stringify(item);
      case 'boolean':
        return String(item);
      case 'string':
        if (!wellFormed(item)) throw refuse(`${where} is not well-formed Unicode (a lone surrogate)`);
        return JSON.stringify(item);
      case 'object':
        break;
      default:
        return undefined;
    }
    if (item === null) return 'null';
    if (open.has(item)) throw refuse(`${where} refers to itself`);
    open.add(item);
    let text;
    if (Array.isArray(item)) {
      text = `[${item.map((entry, i) => write(entry, `${where}[${i}]`) ?? 'null').join(',')}]`;
    } else {
      const members = [];
      for (const key of Object.keys(item)) {
        const member = write(item[key], `${where}.${key}`);
        if (member !== undefined) members.push(`${JSON.stringify(key)}:${member}`);
      }
      text = `{${members.join(',')}}`;
    }
    open.delete(item);
    return text;
  };
  const text = write(value, 'the item');
  if (text === undefined) throw refuse(`the item is ${typeof value}, which has no JSON form`);
  return text;
}

// parseMarked and parseExactly: the slower readers, for the tests to compare with.
module.exports = {
  parse, stringify, wellFormed,
  parseMarked: (text) => parseMarked(text, longIntegers(text, SPACED_LONG_INTEGER)),
  parseExactly: (text) => new ExactParser(text).document(),
};
