import * as bridge from './index.js';

export * from './index.js';
export default bridge;
