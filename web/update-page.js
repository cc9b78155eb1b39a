// The manifest named by ?manifest=, else manifest.json beside the page; the
// element refuses one from another site.
(function () {
  'use strict';
  const asked = new URLSearchParams(location.search).get('manifest');
  document.getElementById('update').setAttribute('manifest', asked || 'manifest.json');
})();
