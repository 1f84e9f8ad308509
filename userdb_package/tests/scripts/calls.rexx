/* Makes the function calls listed in a file, one a line: the function name
   and its arguments, separated by "|". An argument "@omit" is left out,
   "@x:HEX" is the string of those bytes and "@rep:N:C" is C repeated N
   times. Prints "R:" and the result of each call, or "E:" and the number
   of the error that the call raised. */
parse arg file
signal on syntax name failed

next:
  if lines(file) = 0 then exit 0
  line = linein(file)
  if line = '' then signal next
  count = countstr('|', line)
  parse var line name '|' rest
  text = 'r =' name'('
  do i = 1 to count
    if i < count then parse var rest a.i '|' rest
    else a.i = rest
    if i > 1 then text = text','
    select
      when a.i == '@omit' then nop
      when left(a.i, 3) == '@x:' then do
        a.i = x2c(substr(a.i, 4))
        text = text'a.'i
      end
      when left(a.i, 5) == '@rep:' then do
        parse var a.i '@rep:' times ':' char
        a.i = copies(char, times)
        text = text'a.'i
      end
      otherwise text = text'a.'i
    end
  end
  interpret text')'
  say 'R:'r
  signal next

failed:
  say 'E:'rc
  signal on syntax name failed
  signal next
