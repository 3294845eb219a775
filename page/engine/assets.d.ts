// Modules the build turns into separate assets; importing one gives its URL.
declare module "*?worker&url" {
  const url: string;
  export default url;
}
