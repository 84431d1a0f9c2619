function err = expect_error(f, id, where, text, exact)
%EXPECT_ERROR F() must raise error ID; the error is returned.
%   EXPECT_ERROR(F, ID, WHERE) names the case WHERE in a failure.
%   EXPECT_ERROR(F, ID, WHERE, TEXT) also wants a message that starts with
%   'drovak_' and holds TEXT; with EXACT true the message must be TEXT.
  if nargin < 4
    text = '';
  end
  if nargin < 5
    exact = false;
  end
  err = [];
  try
    f();
  catch err
  end
  expect(~isempty(err), '%s: expected %s, but no error was raised', where, id);
  expect(strcmp(err.identifier, id), '%s: identifier %s, expected %s (%s)', ...
         where, err.identifier, id, err.message);
  if exact
    expect(strcmp(err.message, text), '%s: message "%s", expected "%s"', ...
           where, err.message, text);
  elseif ~isempty(text)
    expect(strncmp(err.message, 'drovak_', 7) && ~isempty(strfind(err.message, text)), ...
           '%s: message "%s" lacks "%s"', where, err.message, text);
  end
end
