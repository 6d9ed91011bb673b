Configuration file version 06.XX (Torvil Ltd.)
[Object information]
GUID	=	9›;%ËoAŒBX!!ZEPU

[Parameters]
Siganture	=	0x9d4f9c97
On	=	59854784978488
File name	=	Locations.ini
