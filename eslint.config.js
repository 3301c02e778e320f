// The page must run on the oldest web view the product targets: macOS 11's, Safari 14's engine.
// Only page code is checked: tests, benchmarks and scripts run in Node.
import compat from 'eslint-plugin-compat';
import esx from 'eslint-plugin-es-x';

export default [
  {
    files: ['ui/**/*.js'],
    languageOptions: { ecmaVersion: 'latest', sourceType: 'module' },
    settings: { browsers: ['safari >= 14'], lintAllEsApis: true, 'es-x': { aggressive: true } },
    plugins: { compat, 'es-x': esx },
    rules: {
      'compat/compat': 'error',
      ...esx.configs['flat/restrict-to-es2021'].rules,
      // Web APIs the compat data does not cover.
      'no-restricted-properties': [
        'error',
        { object: 'AbortSignal', property: 'timeout', message: 'Safari 16 and later.' },
        { object: 'AbortSignal', property: 'any', message: 'Safari 17.4 and later.' },
      ],
    },
  },
  {
    // Third-party code is held to the same rules: its own lint comments (written for its own lint
    // setup) switch none of them off here.
    files: ['ui/vendor/**/*.js'],
    linterOptions: { noInlineConfig: true, reportUnusedDisableDirectives: 'off' },
  },
];
