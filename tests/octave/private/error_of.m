function [id, msg] = error_of(f)
%ERROR_OF The identifier and message of the error F() raises ('' for none).
  id = '';
  msg = '';
  try
    f();
  catch err
    id = err.identifier;
    msg = err.message;
  end
end
