(function () { "use strict"; window.TevloZeroUpload = {}; })();
