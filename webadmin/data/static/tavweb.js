/* tavweb.js: small conveniences on top of pages that work without it.
   - A "show" button beside password fields marked data-reveal.
   - Fields marked data-same-as must repeat the named field (checked as you type).
   - Check boxes marked data-check-all tick every box of their form named by it. */
(function () {
  "use strict";
  var lang = document.documentElement.lang === "de" ? "de" : "en";
  var words = {
    en: { show: "Show", hide: "Hide", showLabel: "Show password", hideLabel: "Hide password" },
    de: { show: "Zeigen", hide: "Verbergen", showLabel: "Passwort zeigen", hideLabel: "Passwort verbergen" }
  }[lang];

  function reveal(input) {
    var wrap = document.createElement("div");
    wrap.className = "reveal-wrap";
    input.parentNode.insertBefore(wrap, input);
    wrap.appendChild(input);
    var button = document.createElement("button");
    button.type = "button";
    button.className = "secondary";
    button.textContent = words.show;
    button.setAttribute("aria-label", words.showLabel);
    button.setAttribute("aria-pressed", "false");
    button.addEventListener("click", function () {
      var shown = input.type === "text";
      input.type = shown ? "password" : "text";
      button.textContent = shown ? words.show : words.hide;
      button.setAttribute("aria-label", shown ? words.showLabel : words.hideLabel);
      button.setAttribute("aria-pressed", shown ? "false" : "true");
    });
    wrap.appendChild(button);
  }

  function sameAs(input) {
    var other = document.getElementById(input.getAttribute("data-same-as"));
    if (!other) return;
    function check() {
      input.setCustomValidity(input.value === other.value ? "" : input.getAttribute("data-mismatch") || "");
    }
    input.addEventListener("input", check);
    other.addEventListener("input", check);
  }

  function checkAll(box) {
    box.addEventListener("change", function () {
      var name = box.getAttribute("data-check-all");
      var boxes = box.form ? box.form.querySelectorAll('input[type="checkbox"]') : [];
      for (var i = 0; i < boxes.length; i++) {
        if (boxes[i].name === name) boxes[i].checked = box.checked;
      }
    });
  }

  function each(selector, fn) {
    var list = document.querySelectorAll(selector);
    for (var i = 0; i < list.length; i++) fn(list[i]);
  }

  each("input[data-reveal]", reveal);
  each("input[data-same-as]", sameAs);
  each("input[data-check-all]", checkAll);
})();
