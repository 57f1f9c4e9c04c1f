// Type declarations for `import ... from 'kestrow'`, which index.mjs serves: the names of
// index.d.ts, as named exports only (index.mjs has no default export, nor does index.js).
export * from './index.js';
