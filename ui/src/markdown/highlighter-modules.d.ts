/// <reference types="react-syntax-highlighter" />
// The parts of the highlighter's modules the page uses that their packages declare no types for.
declare module 'refractor' {
  const refractor: unknown;
  export default refractor;
}

declare module 'react-syntax-highlighter/dist/esm/create-element' {
  // A token's style under a scheme, from the classes of it and the tokens around it.
  export function createStyleObject(
    classNames: string[],
    elementStyle: import('react').CSSProperties,
    stylesheet: Record<string, import('react').CSSProperties>,
  ): import('react').CSSProperties;
}
