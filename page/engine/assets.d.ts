// Modules the build turns into separate assets; importing one gives its URL.
declare module "*?worker&url" {
  const url: string;
  export default url;
}

// A text file the build inlines; importing one gives its contents.
declare module "*?raw" {
  const text: string;
  export default text;
}
