// Whether the page runs against the demo service (?mock=1), decided once when the page loads.
export const MOCK_ENABLED = (() => {
  try {
    return new URLSearchParams(globalThis.location?.search ?? '').get('mock') === '1';
  } catch {
    return false;
  }
})();
