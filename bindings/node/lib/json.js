'use strict';
// JSON that keeps every digit of an integer: integers that a Number cannot hold exactly (outside
// Number.MIN_SAFE_INTEGER..MAX_SAFE_INTEGER) are read as BigInt and written back as their digits.

// The library's replies are compact JSON: a number value follows '[', ':' or ',' (or starts the
// text). Only replies with such a number of 16 digits or more need the slower parser below.
const LONG_NUMBER = /(?:^|[[:,])-?\d{16,}/;
const NUMBER = /-?(?:0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/y;
const WHITESPACE = new Set([0x20, 0x09, 0x0a, 0x0d]);
// A surrogate without its partner: text that is not well-formed Unicode (no UTF-8 form).
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

function wellFormed(text) {
  return !LONE_SURROGATE.test(text);
}

function parse(text) {
  return LONG_NUMBER.test(text) ? new ExactParser(text).document() : JSON.parse(text);
}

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

module.exports = { parse, stringify, wellFormed };
